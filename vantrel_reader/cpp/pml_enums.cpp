#include "pml_enums.h"
