"""The package's version; the same as the library's (the tests check it)."""

VERSION = "0.2.0"
