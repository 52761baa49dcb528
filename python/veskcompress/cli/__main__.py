"""``python -m veskcompress.cli`` runs the ``vesk`` command-line tool."""

import sys

from veskcompress.cli import main

sys.exit(main())
