#!/usr/bin/python3
"""velapi.hacks against the REST framework's own functions and against a
pure-Python twin of the same algorithms (bench/hacks_twin.py), in one process.

    /usr/bin/python3 bench/bench_hacks.py [--build DIR] [--rounds N]

DIR is a build directory holding python/velapi/hacks*.so (default: $VELMORA_BUILD,
else <repo>/build).  The stand-in web application (testbed/) and the built
modules are copied into a temporary code directory, as the sandbox installs
them; nothing needs a database.  The framework's own functions are kept aside
before velapi.hacks is imported, and each contender is patched in the same
places in turn (rest_framework.fields.get_attribute,
Serializer.to_representation), so every serializer figure runs the same
framework code around them.

Prints the median time per call of each contender over several rounds and the
ratios stock/compiled and twin/compiled (higher: the compiled module is faster).
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import timeit
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent


def code_directory(build):
    """A temporary code directory: testbed's packages plus the built modules."""
    code = Path(tempfile.mkdtemp(prefix="velmora-bench-"))
    for package in (REPO_DIR / "testbed").iterdir():
        if (package / "__init__.py").is_file():
            shutil.copytree(package, code / package.name)
    for sub in ("velnode/views", "velapi"):
        built = build / "python" / sub
        if built.is_dir():
            shutil.copytree(built, code / sub, dirs_exist_ok=True)
    if not list((code / "velapi").glob("hacks*.so")):
        sys.exit("no velapi/hacks module under {}/python: build it first".format(build))
    return code


def per_call(stmt, names, calls):
    """Seconds per execution of `stmt`, its names bound as locals of the timing loop."""
    setup = "; ".join("{0} = _names[{0!r}]".format(name) for name in names) or "pass"
    timer = timeit.Timer(stmt, setup, globals={"_names": names})
    return timer.timeit(calls) / calls


def compare(title, contenders, calls, rounds):
    """contenders: name -> (prepare, stmt, names); rounds interleaved to share the noise."""
    samples = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, (prepare, stmt, names) in contenders.items():
            prepare()
            samples[name].append(per_call(stmt, names, calls))
    medians = {name: statistics.median(values) for name, values in samples.items()}
    compiled = medians["compiled"]
    print("\n" + title)
    for name, seconds in medians.items():
        ratio = "" if name == "compiled" else "   {:5.2f}x".format(seconds / compiled)
        print("  {:<10} {:>12.1f} ns/call{}".format(name, seconds * 1e9, ratio))
    return {name: medians[name] / compiled for name in medians if name != "compiled"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path,
                        default=Path(os.environ.get("VELMORA_BUILD") or REPO_DIR / "build"))
    parser.add_argument("--rounds", type=int, default=9)
    options = parser.parse_args()

    code = code_directory(options.build.resolve())
    try:
        run(code, options.rounds)
    finally:
        shutil.rmtree(code, ignore_errors=True)


def run(code, rounds):
    sys.path.insert(0, str(code))
    sys.path.insert(0, str(BENCH_DIR))
    os.environ["DJANGO_SETTINGS_MODULE"] = "velmora.settings"

    # The framework's own functions, before velapi.hacks replaces them.
    import rest_framework.fields as fields_module
    import rest_framework.serializers as serializers_module
    stock_get_attribute = fields_module.get_attribute
    stock_to_representation = serializers_module.Serializer.to_representation

    import django
    django.setup()  # the velapi app imports velapi.hacks here
    import django.urls
    import velapi.hacks as hacks
    import hacks_twin as twin
    from rest_framework import serializers

    twin.bind(django.urls.reverse, hacks.SkipField)
    compiled_get_attribute = vars(hacks)["__get_attribute"]
    versions = {
        "stock": (stock_get_attribute, stock_to_representation),
        "twin": (twin.get_attribute, twin.to_representation_unordered),
        "compiled": (compiled_get_attribute, hacks.to_representation_unordered),
    }

    def patch(name):
        get_attribute, to_representation = versions[name]
        return lambda: (setattr(fields_module, "get_attribute", get_attribute),
                        setattr(serializers_module.Serializer, "to_representation", to_representation))

    class Obj:
        pass

    def nothing():
        pass

    def chain(depth):
        """An object with `depth` nested attributes, and their names."""
        root = node = Obj()
        names = []
        for level in range(depth):
            names.append("a{}".format(level))
            setattr(node, names[-1], Obj())
            node = getattr(node, names[-1])
        return root, names

    print("velapi.hacks: compiled module vs the REST framework's own (stock) and a pure-Python twin")
    print("Python {}, Django {}, REST framework {}; {} rounds, medians".format(
        sys.version.split()[0], django.get_version(), __import__("rest_framework").VERSION, rounds))

    ratios = {}
    for depth in (1, 2, 3):
        instance, attrs = chain(depth)
        for name, (get_attribute, _) in versions.items():
            assert get_attribute(instance, attrs) is stock_get_attribute(instance, attrs)
        ratios["get_attribute x{}".format(depth)] = compare(
            "__get_attribute, {} attribute{}".format(depth, "s" if depth > 1 else ""),
            {name: (nothing, "get_attribute(instance, attrs)",
                    {"get_attribute": get_attribute, "instance": instance, "attrs": attrs})
             for name, (get_attribute, _) in versions.items()},
            calls=300_000, rounds=rounds,
        )

    class Row(serializers.Serializer):
        id = serializers.IntegerField()
        name = serializers.CharField()
        title = serializers.CharField(source="meta.title")
        count = serializers.IntegerField()
        ratio = serializers.FloatField()
        active = serializers.BooleanField()
        note = serializers.CharField(allow_null=True)
        owner = serializers.CharField(source="meta.owner")
        password = serializers.CharField(write_only=True)
        tags = serializers.ListField(child=serializers.CharField())

    def row(i):
        obj = Obj()
        obj.id, obj.name, obj.count, obj.ratio, obj.active = i, "row{}".format(i), i * 3, i / 7, bool(i % 2)
        obj.note = None if i % 3 else "note"
        obj.password, obj.tags = "secret", ["a", "b"]
        obj.meta = Obj()
        obj.meta.title, obj.meta.owner = "title{}".format(i), "owner"
        return obj

    rows = [row(i) for i in range(1000)]
    outputs = {}
    for name in versions:
        patch(name)()
        outputs[name] = [dict(item) for item in Row(rows, many=True).data]
    assert outputs["stock"] == outputs["twin"] == outputs["compiled"]
    ratios["serializer"] = compare(
        "10-field serializer, 1000 objects (Row(objects, many=True).data)",
        {name: (patch(name), "Row(rows, many=True).data", {"Row": Row, "rows": rows}) for name in versions},
        calls=5, rounds=rounds,
    )
    patch("compiled")()

    # Where the time goes: the readable fields' own methods (the framework's
    # Python code that every contender calls alike), called from a bare loop.
    readable = [field for field in Row().fields.values() if not field.write_only]
    field_methods = statistics.median(
        per_call(
            "for obj in rows:\n"
            "        for field in readable:\n"
            "            value = field.get_attribute(obj)\n"
            "            if value is not None:\n"
            "                field.to_representation(value)",
            {"rows": rows, "readable": readable}, 5)
        for _ in range(rounds)
    )
    building = statistics.median(
        per_call("Row(rows, many=True).child.fields", {"Row": Row, "rows": rows}, 5) for _ in range(rounds)
    )
    print("  of which the same for every contender:")
    print("    the fields' own get_attribute and to_representation, from a bare loop: {:12.1f} ns/call".format(
        field_methods * 1e9))
    print("    making the serializers and binding their fields:                        {:12.1f} ns/call".format(
        building * 1e9))

    route, args = "reverse-two", [17, "xyz"]
    stock_url = django.urls.reverse(route, args=args)
    assert hacks.django_reverse_cached(route, args, None) == stock_url
    assert twin.django_reverse_cached(route, args, None) == stock_url
    ratios["reverse"] = compare(
        "reverse of a cached route with 2 positional arguments",
        {
            "stock": (nothing, "reverse(route, args=args)",
                      {"reverse": django.urls.reverse, "route": route, "args": args}),
            "twin": (nothing, "reverse(route, args, None)",
                     {"reverse": twin.django_reverse_cached, "route": route, "args": args}),
            "compiled": (nothing, "reverse(route, args, None)",
                         {"reverse": hacks.django_reverse_cached, "route": route, "args": args}),
        },
        calls=300_000, rounds=rounds,
    )

    print("\nSummary (how many times faster the compiled module is):")
    for what, values in ratios.items():
        print("  {:<18} stock {:6.2f}x   twin {:5.2f}x".format(what, values["stock"], values["twin"]))


if __name__ == "__main__":
    main()
