from django.urls import path


def node_pillar(request, node_id):
    # The pillar view is a compiled module installed beside velnode.views;
    # import it per request so the site starts without it.
    from velnode.views import pillar

    return pillar.pillar_data(request, node_id)


urlpatterns = [
    path("api/v1/nodes/<str:node_id>/pillar/", node_pillar, name="node-pillar"),
]
