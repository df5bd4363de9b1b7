"""The algorithms of velapi.hacks written as plain Python functions: the
baseline that shows what the compiled module adds over the same loops.

bind(namespace) fills in the module-level names the functions read
(django_reverse, SkipField), as velapi.hacks binds them at import."""
from django.core.exceptions import ObjectDoesNotExist
from rest_framework.relations import PKOnlyObject

TOKEN = "CRAZY_CACHE_TOKEN"
DJANGO_REVERSE_CACHE = {}
django_reverse = None
SkipField = None


def bind(reverse, skip_field):
    global django_reverse, SkipField
    django_reverse = reverse
    SkipField = skip_field


def get_attribute(instance, attrs):
    for attr in attrs:
        if instance is None:
            return None
        try:
            instance = getattr(instance, attr)
        except ObjectDoesNotExist:
            return None
    return instance


def to_representation_unordered(self, instance):
    ret = {}
    fields = [field for field in self.fields.values() if not field.write_only]
    for field in fields:
        try:
            attribute = field.get_attribute(instance)
        except SkipField:
            continue
        if attribute is None or (isinstance(attribute, PKOnlyObject) and attribute.pk is None):
            ret[field.field_name] = None
        else:
            ret[field.field_name] = field.to_representation(attribute)
    return ret


def django_reverse_cached(routename, args, kwargs):
    if kwargs:
        return django_reverse(routename, args=args, kwargs=kwargs)
    try:
        template = DJANGO_REVERSE_CACHE[routename]
    except KeyError:
        return reverse_and_store(routename, args, kwargs)
    if args:
        return template.format(*args)
    return template.format()


def reverse_and_store(routename, args, kwargs):
    """A miss: Django's URL for this call; the template stored only where,
    filled with this call's values, it gives that URL."""
    token_args = [TOKEN] * len(args) if args else args
    try:
        result = django_reverse(routename, args=token_args, kwargs=kwargs)
    except Exception:
        if not args:
            raise
        result = None
    # The cheap first test: each positional value left one token.
    if result is None or result.count(TOKEN) != (len(token_args) if token_args else 0):
        return django_reverse(routename, args=args, kwargs=kwargs)
    url = django_reverse(routename, args=args, kwargs=kwargs) if args else result
    template = result.replace("{", "{{").replace("}", "}}").replace(TOKEN, "{}")
    try:
        fills = (template.format(*args) if args else template.format()) == url
    except Exception:
        fills = False
    if fills:
        DJANGO_REVERSE_CACHE[routename] = template
    return url
