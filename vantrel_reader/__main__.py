"""`python -m vantrel_reader`: the vantrel-reader command."""

from vantrel_reader.cli import main

raise SystemExit(main())
