"""VeskCompress: adaptive columnar compression for Apache Arrow data."""

from veskcompress import _veskcompress, errors  # noqa: F401 (errors: vc.errors.InvalidFileError and kin)
from veskcompress._veskcompress import *  # noqa: F401,F403
from veskcompress._veskcompress import __version__ as __version__

__all__ = list(_veskcompress.__all__)
__doc__ = _veskcompress.__doc__
