"""Commands of the vantrel-reader command line that have a module of their own."""
