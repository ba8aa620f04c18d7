"""``python -m quellmar``: the same command as ``quellmar``."""
from quellmar.cli import main

raise SystemExit(main())
