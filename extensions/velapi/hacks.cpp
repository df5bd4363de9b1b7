// velapi.hacks: importing this module swaps three pieces of the REST framework
// for faster ones, for the whole process:
//   rest_framework.fields.get_attribute          -> __get_attribute
//   rest_framework.serializers.Serializer.to_representation
//                                                -> to_representation_unordered
//   django_reverse as rest_framework.reverse calls it
//                                                -> django_reverse_cached
// The hot paths call the C-API directly and hold what they own in py::object,
// so each function has one cleanup path. Each function reads the module-level
// names it needs (SkipField, DJANGO_REVERSE_CACHE, django_reverse) from the
// module's namespace at each use, so rebinding one of them takes effect on the
// next call. Where an attribute lookup fails on a hot path, the body returns
// a null object with the runtime's error pending instead of throwing: the
// REST framework catches those errors routinely.
#include "runtime/compat.h"
#include "runtime/function.h"
#include "runtime/module.h"

#include <algorithm>
#include <cstring>

namespace {

namespace py = pybind11;
using namespace velmora;

constexpr const char kToken[] = "CRAZY_CACHE_TOKEN";

// Interned names and constant texts, made once at import.
struct Names {
    PyObject *SkipField = interned("SkipField");
    PyObject *DJANGO_REVERSE_CACHE = interned("DJANGO_REVERSE_CACHE");
    PyObject *django_reverse = interned("django_reverse");
    PyObject *fields = interned("fields");
    PyObject *values = interned("values");
    PyObject *write_only = interned("write_only");
    PyObject *get_attribute = interned("get_attribute");
    PyObject *to_representation = interned("to_representation");
    PyObject *field_name = interned("field_name");
    PyObject *pk = interned("pk");
    PyObject *format = interned("format");
    PyObject *token = interned(kToken);
    PyObject *lbrace = interned("{");
    PyObject *lbrace2 = interned("{{");
    PyObject *rbrace = interned("}");
    PyObject *rbrace2 = interned("}}");
    PyObject *slot = interned("{}");
    PyObject *empty = interned("");
    // ("args", "kwargs"): the keyword names of a reverse call.
    PyObject *args_kwargs = py::make_tuple(py::handle(interned("args")), py::handle(interned("kwargs"))).release().ptr();
};
const Names *names = nullptr;

// Classes of the web framework and the REST framework that the replacements
// recognise where the REST framework's own code does. Looked up once at
// import and held here, not bound in the module: a pk test on every field
// must not cost a name lookup.
struct FrameworkClasses {
    // A related object that is not there: the attribute chain ends with None.
    PyObject *ObjectDoesNotExist = nullptr;
    // A related field's stand-in for a related object, with only its pk.
    PyTypeObject *PKOnlyObject = nullptr;
};
FrameworkClasses framework;

py::object own(PyObject *result) {
    return py::reinterpret_steal<py::object>(result);
}

// Owned references released together: the first N on the stack, the rest on
// the heap. Cheaper than a std::vector of py::object on paths that run a
// million times a second.
template <int N>
class OwnedRefs {
public:
    OwnedRefs() = default;
    OwnedRefs(const OwnedRefs &) = delete;
    OwnedRefs &operator=(const OwnedRefs &) = delete;
    ~OwnedRefs() {
        for (int i = 0; i < size_; ++i) {
            Py_DECREF(data_[i]);
        }
        if (data_ != local_) {
            PyMem_Free(data_);
        }
    }
    // Takes over `owned`.
    void push(PyObject *owned) {
        if (size_ == capacity_) {
            grow(owned);
        }
        data_[size_++] = owned;
    }
    int size() const { return size_; }
    PyObject *const *data() const { return data_; }
    PyObject *operator[](int i) const { return data_[i]; }

private:
    void grow(PyObject *owned) {
        auto *grown = static_cast<PyObject **>(PyMem_Malloc(2 * capacity_ * sizeof(PyObject *)));
        if (grown == nullptr) {
            Py_DECREF(owned);
            PyErr_NoMemory();
            throw py::error_already_set();
        }
        std::memcpy(grown, data_, size_ * sizeof(PyObject *));
        if (data_ != local_) {
            PyMem_Free(data_);
        }
        data_ = grown;
        capacity_ *= 2;
    }

    PyObject *local_[N];
    PyObject **data_ = local_;
    int size_ = 0;
    int capacity_ = N;
};

// ---------------------------------------------------------------- __get_attribute

// After an attribute read of the chain failed: a related object that does not
// exist (ObjectDoesNotExist, which Django's RelatedObjectDoesNotExist also
// is) ends the chain with None, as it does in the REST framework's own
// lookup; any other error stays pending, and the result is null.
[[gnu::cold]] py::object missing_object_or_error() {
    if (!PyErr_ExceptionMatches(framework.ObjectDoesNotExist)) {
        return py::object();
    }
    PyErr_Clear();
    return py::none();
}

// Follows the attribute chain `attrs` from `instance`: one attribute read and
// one None test per name, nothing else (no item lookup, no call).
py::object get_attribute(Globals, py::handle instance_arg, py::handle attrs) {
    py::object instance = py::reinterpret_borrow<py::object>(instance_arg);
    if (PyList_CheckExact(attrs.ptr()) || PyTuple_CheckExact(attrs.ptr())) {
        // Indexed walk; the size is read at every step, as the list iterator does.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(attrs.ptr()) && !instance.is_none(); ++i) {
            py::object attr = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(attrs.ptr(), i));
            instance = own(PyObject_GetAttr(instance.ptr(), attr.ptr()));
            if (!instance) {
                return missing_object_or_error();
            }
        }
        return instance;
    }
    py::object iterator = steal(PyObject_GetIter(attrs.ptr()));
    while (PyObject *attr = PyIter_Next(iterator.ptr())) {
        py::object name = own(attr);
        if (instance.is_none()) {
            return instance;
        }
        instance = own(PyObject_GetAttr(instance.ptr(), name.ptr()));
        if (!instance) {
            return missing_object_or_error();
        }
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return instance;
}

// ---------------------------------------------------- to_representation_unordered

// The readable fields of `self.fields` (write_only false), in their order,
// complete before any field's value is read.
using Fields = OwnedRefs<32>;
void readable_fields(py::handle self, Fields &readable) {
    py::object values = steal(PyObject_CallMethodNoArgs(steal(PyObject_GetAttr(self.ptr(), names->fields)).ptr(),
                                                         names->values));
    py::object iterator = steal(PyObject_GetIter(values.ptr()));
    while (PyObject *next = PyIter_Next(iterator.ptr())) {
        py::object field = own(next);
        if (!truthy(steal(PyObject_GetAttr(next, names->write_only)))) {
            readable.push(field.release().ptr());
        }
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
}

// After field.get_attribute failed: true when the pending error is a
// SkipField (as the module names it now), which is then cleared; else the
// error stays pending. A failure to look SkipField up, or a SkipField that
// is no exception class, is raised while the first error is handled, as an
// `except SkipField:` clause would raise it.
bool skip_field(Globals g) {
    PyError failure = PyError::fetch();
    py::object skip;
    {
        HandlingScope handling(failure);
        skip = g[names->SkipField];
        bool classes = PyExceptionClass_Check(skip.ptr());
        if (PyTuple_Check(skip.ptr())) {
            classes = true;
            for (py::handle item : py::reinterpret_borrow<py::tuple>(skip)) {
                classes = classes && PyExceptionClass_Check(item.ptr());
            }
        }
        if (!classes) {
            raise(PyExc_TypeError, py::str("catching classes that do not inherit from BaseException is not allowed"));
        }
    }
    if (failure.matches(skip)) {
        return true;
    }
    failure.restore();
    return false;
}

bool pk_is_none(PyObject *value) {
    return steal(PyObject_GetAttr(value, names->pk)).is_none();
}

[[gnu::cold]] bool pk_only_subclass_without_pk(PyObject *value) {
    return PyType_IsSubtype(Py_TYPE(value), framework.PKOnlyObject) && pk_is_none(value);
}

// True for None, and for a PKOnlyObject (the class or a subclass) whose pk
// is None: what a related field gives for a null foreign key, which the REST
// framework renders as None. Any other value costs the comparison of its
// class and a test that PKOnlyObject has no subclass; the subclass test
// itself runs only once it has one.
inline bool renders_as_none(PyObject *value) {
    if (value == Py_None) {
        return true;
    }
    if (Py_TYPE(value) == framework.PKOnlyObject) {
        return pk_is_none(value);
    }
    return compat::may_have_subclasses(framework.PKOnlyObject) && pk_only_subclass_without_pk(value);
}

// The serializer's output as a plain dict: field name -> rendered value, in
// field order; None attributes (and pk-only objects without a pk) stay None,
// SkipField leaves the field out.
py::object to_representation(Globals g, py::handle self, py::handle instance) {
    Fields fields;
    readable_fields(self, fields);
    py::dict ret;
    // One spare slot in front lets bound-method calls borrow it.
    PyObject *stack[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < fields.size(); ++i) {
        PyObject *field = fields[i];
        stack[1] = field;
        stack[2] = instance.ptr();
        py::object attribute = own(PyObject_VectorcallMethod(names->get_attribute, stack + 1,
                                                             2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!attribute) {
            if (skip_field(g)) {
                continue;
            }
            return py::object();  // the error is pending
        }
        py::object value = std::move(attribute);
        if (renders_as_none(value.ptr())) {
            value = py::none();
        } else {
            stack[2] = value.ptr();
            value = steal(PyObject_VectorcallMethod(names->to_representation, stack + 1,
                                                    2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        }
        if (PyDict_SetItem(ret.ptr(), steal(PyObject_GetAttr(field, names->field_name)).ptr(), value.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return ret;
}

// ---------------------------------------------------------- django_reverse_cached

// django_reverse(routename, args=args, kwargs=kwargs), the reverse function
// read from the module's namespace now.
py::object call_reverse(Globals g, py::handle routename, py::handle args, py::handle kwargs) {
    py::object reverse = g[names->django_reverse];
    PyObject *stack[4] = {nullptr, routename.ptr(), args.ptr(), kwargs.ptr()};
    return steal(PyObject_Vectorcall(reverse.ptr(), stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     names->args_kwargs));
}

// url.replace(old, new), for a text or anything else with a replace method.
py::object replaced(py::handle url, PyObject *old, PyObject *new_text) {
    if (PyUnicode_CheckExact(url.ptr())) {
        return steal(PyUnicode_Replace(url.ptr(), old, new_text, -1));
    }
    return url.attr("replace")(py::handle(old), py::handle(new_text));
}

// The URL turned into a template: braces doubled, each token a "{}" slot.
py::object make_template(py::handle url) {
    py::object text = replaced(url, names->lbrace, names->lbrace2);
    text = replaced(text, names->rbrace, names->rbrace2);
    return replaced(text, names->token, names->slot);
}

// The literal pieces and slots of a template made only of literal text,
// "{{", "}}" and "{}" (what make_template makes of a plain URL); false for
// anything else, which str.format fills instead.
struct Piece {
    Py_ssize_t start, length;  // length < 0: a slot
};
constexpr int kMaxPieces = 48;

bool simple_pieces(const char *text, Py_ssize_t size, Piece *pieces, int &count) {
    count = 0;
    Py_ssize_t literal = 0;
    for (Py_ssize_t i = 0; i < size;) {
        const char c = text[i];
        if (c != '{' && c != '}') {
            ++i;
            continue;
        }
        const char next = i + 1 < size ? text[i + 1] : '\0';
        if (count + 2 > kMaxPieces || (next != c && !(c == '{' && next == '}'))) {
            return false;
        }
        if (next == c) {  // "{{" or "}}": one brace of literal text
            pieces[count++] = {literal, i + 1 - literal};
        } else {
            if (i > literal) {
                pieces[count++] = {literal, i - literal};
            }
            pieces[count++] = {0, -1};
        }
        i += 2;
        literal = i;
    }
    if (literal < size) {
        if (count + 1 > kMaxPieces) {
            return false;
        }
        pieces[count++] = {literal, size - literal};
    }
    return true;
}

// str.format(*values) for an ASCII template of simple pieces: the same text
// and the same errors, without the general parser. Each slot takes the next
// value's format(value, ""), in order.
py::object fill_pieces(PyObject *tmpl, const Piece *pieces, int count, PyObject *const *values, Py_ssize_t nvalues) {
    OwnedRefs<kMaxPieces> texts;
    Py_ssize_t total = 0;
    Py_UCS4 maxchar = 0x7f;
    for (int p = 0; p < count; ++p) {
        if (pieces[p].length >= 0) {
            total += pieces[p].length;
            continue;
        }
        if (texts.size() >= nvalues) {
            PyErr_Format(PyExc_IndexError, "Replacement index %d out of range for positional args tuple",
                         texts.size());
            throw py::error_already_set();
        }
        PyObject *text = steal(PyObject_Format(values[texts.size()], names->empty)).release().ptr();
        texts.push(text);
        total += PyUnicode_GET_LENGTH(text);
        maxchar = std::max<Py_UCS4>(maxchar, PyUnicode_MAX_CHAR_VALUE(text));
    }
    if (count == 1 && pieces[0].length == PyUnicode_GET_LENGTH(tmpl)) {
        return py::reinterpret_borrow<py::object>(tmpl);
    }
    py::object out = steal(PyUnicode_New(total, maxchar));
    Py_ssize_t position = 0;
    for (int p = 0, k = 0; p < count; ++p) {
        bool literal = pieces[p].length >= 0;
        PyObject *from = literal ? tmpl : texts[k++];
        Py_ssize_t start = literal ? pieces[p].start : 0;
        Py_ssize_t length = literal ? pieces[p].length : PyUnicode_GET_LENGTH(from);
        if (maxchar <= 0x7f) {
            std::memcpy(PyUnicode_1BYTE_DATA(out.ptr()) + position, PyUnicode_1BYTE_DATA(from) + start, length);
        } else if (PyUnicode_CopyCharacters(out.ptr(), position, from, start, length) < 0) {
            throw py::error_already_set();
        }
        position += length;
    }
    return out;
}

// How many positional values of a list fill_template reads onto the stack.
constexpr Py_ssize_t kMaxListValues = 16;

// template.format(*args) when `args` is true, else template.format().
py::object fill_template(py::handle tmpl, py::handle args) {
    bool has_args = truthy(args);
    Piece pieces[kMaxPieces];
    int count = 0;
    if (PyUnicode_CheckExact(tmpl.ptr()) && PyUnicode_IS_ASCII(tmpl.ptr()) &&
        simple_pieces(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(tmpl.ptr())),
                      PyUnicode_GET_LENGTH(tmpl.ptr()), pieces, count)) {
        if (!has_args) {
            return fill_pieces(tmpl.ptr(), pieces, count, nullptr, 0);
        }
        if (PyTuple_CheckExact(args.ptr())) {
            return fill_pieces(tmpl.ptr(), pieces, count, &PyTuple_GET_ITEM(args.ptr(), 0),
                               PyTuple_GET_SIZE(args.ptr()));
        }
        if (PyList_CheckExact(args.ptr()) && PyList_GET_SIZE(args.ptr()) <= kMaxListValues) {
            // Read first, as *args does: formatting a value cannot change
            // what the next slot receives.
            OwnedRefs<kMaxListValues> values;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args.ptr()); ++i) {
                values.push(Py_NewRef(PyList_GET_ITEM(args.ptr(), i)));
            }
            return fill_pieces(tmpl.ptr(), pieces, count, values.data(), values.size());
        }
    }
    py::object values = has_args ? steal(PySequence_Tuple(args.ptr())) : py::tuple();
    return steal(PyObject_Call(steal(PyObject_GetAttr(tmpl.ptr(), names->format)).ptr(), values.ptr(), nullptr));
}

// The route's URL from the reverse function called with `token_args`; null
// when the tokens stand in for the positional arguments `args` and the route
// cannot take them: its converter refuses the token (NoReverseMatch from
// <int:pk>) or cannot format it at all (a TypeError from a to_url that does
// "%04d" % value). The route's own error for the real arguments is Django's
// to give. Without tokens, the error is the route's own and propagates.
py::object reverse_with_tokens(Globals g, py::handle routename, py::handle args, py::handle token_args,
                               py::handle kwargs) {
    try {
        return call_reverse(g, routename, token_args, kwargs);
    } catch (py::error_already_set &e) {
        if (token_args.is(args) || !e.matches(PyExc_Exception)) {
            throw;
        }
        return py::object();
    }
}

// Whether the token stands in `url` exactly `count` times, once for each
// positional value that made it (none for a call without positional values),
// so that the template's slots are the route's arguments. A converter that
// changes the token's text (a slug's lower case) leaves no slot for its
// argument; one that repeats it leaves two; a token of the route's own adds
// one.
bool token_stands_once_each(py::handle url, Py_ssize_t count) {
    Py_ssize_t found = PyUnicode_CheckExact(url.ptr())
                           ? PyUnicode_Count(url.ptr(), names->token, 0, PY_SSIZE_T_MAX)
                           : url.attr("count")(py::handle(names->token)).cast<Py_ssize_t>();
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == count;
}

// The route's template from the cache; null on a miss.
py::object cached_template(Globals g, py::handle routename) {
    py::object cache = g[names->DJANGO_REVERSE_CACHE];
    PyObject *cached = PyDict_CheckExact(cache.ptr()) ? Py_XNewRef(PyDict_GetItemWithError(cache.ptr(), routename.ptr()))
                                                      : PyObject_GetItem(cache.ptr(), routename.ptr());
    if (cached != nullptr) {
        return own(cached);
    }
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
    }
    return py::object();
}

// Whether `tmpl`, filled with the positional values `args`, gives `url`. A
// fill that raises (a value whose format fails) is a no.
bool fills_to(py::handle tmpl, py::handle args, py::handle url) {
    try {
        return equals(fill_template(tmpl, args), url);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return false;
    }
}

// A miss: the route's URL as the reverse function gives it for this call,
// and the route's template, made from a reverse with a token in place of each
// positional argument, stored only where, filled with this call's values, it
// gives that same URL. The token count is the cheap first test; the fill
// also catches a converter that leaves the token alone but changes real
// values (upper case, padding). A route that refuses the token has no
// template. Either way the call returns the reverse function's own result
// for its own arguments.
py::object reverse_and_store(Globals g, py::handle routename, py::handle args, py::handle kwargs) {
    py::object token_args = py::reinterpret_borrow<py::object>(args);
    Py_ssize_t count = 0;
    if (truthy(args)) {
        count = PyObject_Size(args.ptr());
        if (count < 0) {
            throw py::error_already_set();
        }
        token_args = steal(PyList_New(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyList_SET_ITEM(token_args.ptr(), i, Py_NewRef(names->token));
        }
    }
    py::object tokens_url = reverse_with_tokens(g, routename, args, token_args, kwargs);
    if (!tokens_url || !token_stands_once_each(tokens_url, count)) {
        return call_reverse(g, routename, args, kwargs);
    }
    // Without positional values the reverse above was this call's own.
    py::object url = token_args.is(args) ? tokens_url : call_reverse(g, routename, args, kwargs);
    py::object tmpl = make_template(tokens_url);
    if (fills_to(tmpl, args, url)) {
        g[names->DJANGO_REVERSE_CACHE][routename] = tmpl;
    }
    return url;
}

// The URL of `routename` from the per-process template cache; calls with
// keyword URL arguments go to the reverse function with the real arguments,
// and so do misses (reverse_and_store).
py::object reverse_cached(Globals g, py::handle routename, py::handle args, py::handle kwargs) {
    if (truthy(kwargs)) {
        return call_reverse(g, routename, args, kwargs);
    }
    py::object tmpl = cached_template(g, routename);
    if (!tmpl) {
        return reverse_and_store(g, routename, args, kwargs);
    }
    return fill_template(tmpl, args);
}

// ------------------------------------------------------------------ the module

// The web framework's reverse: django.core.urlresolvers where that module
// exists (Django before 2.0), else django.urls.
void bind_django_reverse(py::module_ &m) {
    try {
        bind_from(m, "django.core.urlresolvers", "reverse", "django_reverse");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ModuleNotFoundError) ||
            !equals(py::getattr(e.value(), "name", py::none()), py::str("django.core.urlresolvers"))) {
            throw;
        }
        bind_from(m, "django.urls", "reverse", "django_reverse");
    }
}

// A class of a framework module, kept for the life of the process.
PyObject *framework_class(const char *module, const char *name) {
    return py::object(py::module_::import(module).attr(name)).release().ptr();
}

void look_up_framework_classes() {
    framework.ObjectDoesNotExist = framework_class("django.core.exceptions", "ObjectDoesNotExist");
    framework.PKOnlyObject =
        reinterpret_cast<PyTypeObject *>(framework_class("rest_framework.relations", "PKOnlyObject"));
}

void module_body(py::module_ &m) {
    static const Names made;
    names = &made;
    Globals g = module_globals(m);

    // Every import before the first replacement.
    bind_django_reverse(m);
    bind_import(m, "rest_framework.fields");
    bind_import(m, "rest_framework.serializers");
    bind_from(m, "rest_framework.reverse", "_reverse");
    bind_from(m, "rest_framework.serializers", "SkipField");
    look_up_framework_classes();
    m.attr("DJANGO_REVERSE_CACHE") = py::dict();

    py::object rest_framework = g["rest_framework"];
    rest_framework.attr("fields").attr("get_attribute") =
        define_function(m, "__get_attribute", body<&get_attribute>, {{"instance", "attrs"}},
                        "Follow the attribute chain `attrs` from `instance`; None as soon as a link is None.");
    rest_framework.attr("serializers").attr("Serializer").attr("to_representation") =
        define_function(m, "to_representation_unordered", body<&to_representation>, {{"self", "instance"}},
                        "Object instance -> plain dict of primitive datatypes, in field order.");
    g["_reverse"].attr("__globals__")["django_reverse"] =
        define_function(m, "django_reverse_cached", body<&reverse_cached>, {{"routename", "args", "kwargs"}},
                        "django_reverse through a per-process cache of URL templates, one per route name.");
}

}  // namespace

PyMODINIT_FUNC PyInit_hacks() {
    static PyModuleDef def = velmora::extension_module_def(
        "hacks",
        "An assortment of hacks that make up for the REST framework being slow,\n"
        "patched into place upon import.");
    return velmora::create_extension_module(def, module_body);
}
