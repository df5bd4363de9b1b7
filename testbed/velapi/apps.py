import importlib

from django.apps import AppConfig


class VelapiConfig(AppConfig):
    name = "velapi"

    def ready(self):
        # The REST framework speed-ups are a compiled module installed beside
        # this package; the site works without them.
        try:
            importlib.import_module("velapi.hacks")
        except ModuleNotFoundError as exc:
            if exc.name != "velapi.hacks":
                raise
