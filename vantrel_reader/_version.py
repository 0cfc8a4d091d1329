# The package's version: the wheel's metadata and --version both read it here.
__version__ = "0.1.0"
