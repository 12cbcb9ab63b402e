"""Runs the command-line tool: python -m xml.sylvex."""

import sys

try:
    from xml.sylvex.cli import main
except KeyboardInterrupt:
    sys.exit(130)

sys.exit(main())
