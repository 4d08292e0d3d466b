"""The test groups of a test script: ctest runs each as a test of its own (tests/cli/CMakeLists.txt
asks a script for them with --groups)."""
import unittest


def groups(namespace, module):
    """The test classes defined in `module` (whose globals are `namespace`) that hold tests, in the
    order they are written."""
    loader = unittest.TestLoader()
    return [name for name, value in namespace.items()
            if isinstance(value, type) and issubclass(value, unittest.TestCase) and value.__module__ == module
            and loader.getTestCaseNames(value)]
