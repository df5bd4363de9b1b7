from django.db import models


class Settings(models.Model):
    """Site-wide settings kept in the database: one row."""

    repository_version = models.IntegerField(default=1)

    @classmethod
    def get(cls):
        settings, _ = cls.objects.get_or_create(pk=1)
        return settings
