// Flag and enumeration formatters of file-system and registry details.
#pragma once

#include <cstdint>
#include <string>
