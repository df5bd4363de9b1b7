"""Activate the product environment in the running interpreter.

Run with globals holding only __file__ (this file's path)."""
import os
import sys

environment_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ["VIRTUAL_ENV"] = environment_dir
site_packages = os.path.join(
    environment_dir, "lib", "python{}.{}".format(*sys.version_info[:2]), "site-packages"
)
if os.path.isdir(site_packages) and site_packages not in sys.path:
    sys.path.append(site_packages)
