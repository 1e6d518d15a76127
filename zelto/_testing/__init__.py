"""Native callers of zelto's published interfaces, for tests.

The extension ``_testing`` is built only against the public headers in
zelto/include, as a third-party module would be; its functions are
re-exported here.
"""

from ._testing import *  # noqa: F401,F403
