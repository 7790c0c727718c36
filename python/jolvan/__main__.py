"""`python -m jolvan`: the jolvan command line (see jolvan.cli)."""

from jolvan.cli import main

raise SystemExit(main())
