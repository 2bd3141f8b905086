"""Loads a script of bench/ (a file without .py, such as storm) as a module,
so that the others can use its plumbing. Nothing is left behind in bench/:
the caller sets sys.dont_write_bytecode before it imports this module, and
the script loaded is not cached either."""

import importlib.machinery
import os
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name):
    sys.dont_write_bytecode = True
    path = os.path.join(HERE, name)
    loader = importlib.machinery.SourceFileLoader(name, path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    loader.exec_module(module)
    return module
