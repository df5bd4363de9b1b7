from django.urls import path, register_converter

from velapi.views import NodeDetail, NodeStatusDetail


def node_pillar(request, node_id):
    # The pillar view is a compiled module installed beside velnode.views;
    # import it per request so the site starts without it.
    from velnode.views import pillar

    return pillar.pillar_data(request, node_id)


urlpatterns = [
    path("api/v1/nodes/<str:node_id>/pillar/", node_pillar, name="node-pillar"),
]


# Named routes for the URL reversing tests of velapi.hacks.
class FourDigitYearConverter:
    """Django's documented example of a converter: to_url formats a number."""

    regex = "[0-9]{4}"

    def to_python(self, value):
        return int(value)

    def to_url(self, value):
        return "%04d" % value


class SlugConverter:
    """A converter whose to_url changes the value's text: a tag's slug."""

    regex = "[-a-z0-9_]+"

    def to_python(self, value):
        return value

    def to_url(self, value):
        from django.utils.text import slugify

        return slugify(str(value))


class PairConverter:
    """A converter whose to_url repeats the value."""

    regex = "[^/]+"

    def to_python(self, value):
        return value.split("-", 1)[0]

    def to_url(self, value):
        return "%s-%s" % (value, value)


class UpperConverter:
    """A converter whose to_url writes upper case: the token stays as it is."""

    regex = "[A-Z0-9_]+"

    def to_python(self, value):
        return value

    def to_url(self, value):
        return str(value).upper()


class PaddedConverter:
    """A converter whose to_url pads a number to four digits: the token stays
    as it is."""

    regex = "[^/]+"

    def to_python(self, value):
        return value

    def to_url(self, value):
        return str(value).zfill(4)


register_converter(FourDigitYearConverter, "yyyy")
register_converter(SlugConverter, "tag")
register_converter(PairConverter, "pair")
register_converter(UpperConverter, "upper")
register_converter(PaddedConverter, "pad")


def reverse_target(request, **kwargs):
    from django.http import HttpResponse

    return HttpResponse(status=204)


urlpatterns += [
    path("api/v1/reverse/<str:first>/<str:second>/", reverse_target, name="reverse-two"),
    path("api/v1/reverse/b{r}aces/<str:value>/", reverse_target, name="reverse-braces"),
    path("api/v1/reverse/plain/", reverse_target, name="reverse-plain"),
    path("api/v1/reverse/number/<int:pk>/", reverse_target, name="reverse-number"),
    path("api/v1/reverse/year/<yyyy:year>/", reverse_target, name="reverse-year"),
    path("api/v1/reverse/tag/<tag:tag>/", reverse_target, name="reverse-tag"),
    path("api/v1/reverse/pair/<pair:value>/", reverse_target, name="reverse-pair"),
    path("api/v1/reverse/tagpair/<tag:tag>/<pair:value>/", reverse_target, name="reverse-tag-pair"),
    path("api/v1/reverse/code/<upper:code>/", reverse_target, name="reverse-code"),
    path("api/v1/reverse/pad/<pad:number>/", reverse_target, name="reverse-pad"),
]


# The node API, through the REST framework.
urlpatterns += [
    path("api/v1/nodes/<int:pk>/", NodeDetail.as_view(), name="api-node"),
    path("api/v1/statuses/<int:pk>/", NodeStatusDetail.as_view(), name="api-node-status"),
]
