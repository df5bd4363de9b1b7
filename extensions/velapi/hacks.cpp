// velapi.hacks: importing this module swaps three pieces of the REST framework
// for faster ones, for the whole process:
//   rest_framework.fields.get_attribute          -> __get_attribute
//   rest_framework.serializers.Serializer.to_representation
//                                                -> to_representation_unordered
//   django_reverse as rest_framework.reverse calls it
//                                                -> django_reverse_cached
// The hot paths are plain C-API: each function reads the module-level names it
// needs (SkipField, DJANGO_REVERSE_CACHE, django_reverse) from the module's
// namespace at each use, so rebinding one of them takes effect on the next call.
#include "runtime/function.h"

#include <cstring>
#include <initializer_list>

namespace {

using velmora::pyfunc::global;
using velmora::pyfunc::import_from;

constexpr const char kModuleName[] = "velapi.hacks";
constexpr const char kToken[] = "CRAZY_CACHE_TOKEN";

// Interned names and constant texts, made once at import.
struct Names {
    PyObject *SkipField, *DJANGO_REVERSE_CACHE, *django_reverse, *rest_framework, *_reverse;
    PyObject *fields, *values, *write_only, *get_attribute, *to_representation, *field_name;
    PyObject *serializers, *Serializer, *__globals__, *format, *replace;
    PyObject *args_kwargs;  // ("args", "kwargs"), the keyword names of a reverse call
    PyObject *token, *lbrace, *lbrace2, *rbrace, *rbrace2, *slot, *empty;
} N;

bool make_names() {
#define INTERN(field, text) \
    if (!(N.field = PyUnicode_InternFromString(text))) return false;
    INTERN(SkipField, "SkipField")
    INTERN(DJANGO_REVERSE_CACHE, "DJANGO_REVERSE_CACHE")
    INTERN(django_reverse, "django_reverse")
    INTERN(rest_framework, "rest_framework")
    INTERN(_reverse, "_reverse")
    INTERN(fields, "fields")
    INTERN(values, "values")
    INTERN(write_only, "write_only")
    INTERN(get_attribute, "get_attribute")
    INTERN(to_representation, "to_representation")
    INTERN(field_name, "field_name")
    INTERN(serializers, "serializers")
    INTERN(Serializer, "Serializer")
    INTERN(__globals__, "__globals__")
    INTERN(format, "format")
    INTERN(replace, "replace")
    INTERN(token, kToken)
    INTERN(lbrace, "{")
    INTERN(lbrace2, "{{")
    INTERN(rbrace, "}")
    INTERN(rbrace2, "}}")
    INTERN(slot, "{}")
    INTERN(empty, "")
#undef INTERN
    PyObject *a = PyUnicode_InternFromString("args");
    PyObject *k = PyUnicode_InternFromString("kwargs");
    if (a && k) N.args_kwargs = PyTuple_Pack(2, a, k);
    Py_XDECREF(a);
    Py_XDECREF(k);
    return N.args_kwargs != nullptr;
}

// Truth test with the common answers first.
inline int truth(PyObject *o) {
    if (o == Py_True) return 1;
    if (o == Py_False || o == Py_None) return 0;
    return PyObject_IsTrue(o);
}

// A handful of owned references on the stack, spilling to the heap.
class RefBuffer {
public:
    RefBuffer() = default;
    RefBuffer(const RefBuffer &) = delete;
    RefBuffer &operator=(const RefBuffer &) = delete;
    ~RefBuffer() {
        for (Py_ssize_t i = 0; i < size_; ++i) Py_DECREF(data_[i]);
        if (data_ != local_) PyMem_Free(data_);
    }
    // Takes over `o`; false (MemoryError set, `o` released) when out of memory.
    bool push(PyObject *o) {
        if (size_ == cap_) {
            Py_ssize_t cap = cap_ * 2;
            auto *grown = static_cast<PyObject **>(PyMem_Malloc(cap * sizeof(PyObject *)));
            if (!grown) {
                Py_DECREF(o);
                PyErr_NoMemory();
                return false;
            }
            std::memcpy(grown, data_, size_ * sizeof(PyObject *));
            if (data_ != local_) PyMem_Free(data_);
            data_ = grown;
            cap_ = cap;
        }
        data_[size_++] = o;
        return true;
    }
    Py_ssize_t size() const { return size_; }
    PyObject *operator[](Py_ssize_t i) const { return data_[i]; }

private:
    static constexpr Py_ssize_t kLocal = 32;
    PyObject *local_[kLocal];
    PyObject **data_ = local_;
    Py_ssize_t size_ = 0;
    Py_ssize_t cap_ = kLocal;
};

// Raised while handling the fetched exception (t, v, tb): the pending error
// gets it as its context, as an error inside an `except` clause would.
void chain_context(PyObject *t, PyObject *v, PyObject *tb) {
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) PyException_SetTraceback(v, tb);
    PyObject *t2, *v2, *tb2;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    if (v2 && v2 != v) PyException_SetContext(v2, Py_NewRef(v));
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    PyErr_Restore(t2, v2, tb2);
}

// The check an `except` clause makes of what it names.
bool valid_except_target(PyObject *target) {
    if (PyTuple_Check(target)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(target); ++i)
            if (!PyExceptionClass_Check(PyTuple_GET_ITEM(target, i))) return false;
        return true;
    }
    return PyExceptionClass_Check(target);
}

// ---------------------------------------------------------------- __get_attribute

// Follows the attribute chain `attrs` from `instance`: one attribute read and
// one None test per name, nothing else (no item lookup, no call).
PyObject *get_attribute_impl(PyObject *, PyObject *const *a) {
    PyObject *instance = Py_NewRef(a[0]);
    PyObject *attrs = a[1];
    const bool is_list = PyList_CheckExact(attrs);
    if (is_list || PyTuple_CheckExact(attrs)) {
        // Indexed walk; the size is read at every step, as the list iterator does.
        for (Py_ssize_t i = 0;; ++i) {
            PyObject *attr;
            if (is_list) {
                if (i >= PyList_GET_SIZE(attrs)) break;
                attr = PyList_GET_ITEM(attrs, i);
            } else {
                if (i >= PyTuple_GET_SIZE(attrs)) break;
                attr = PyTuple_GET_ITEM(attrs, i);
            }
            if (instance == Py_None) return instance;
            Py_INCREF(attr);
            PyObject *next = PyObject_GetAttr(instance, attr);
            Py_DECREF(attr);
            Py_DECREF(instance);
            if (!next) return nullptr;
            instance = next;
        }
        return instance;
    }
    PyObject *it = PyObject_GetIter(attrs);
    if (!it) {
        Py_DECREF(instance);
        return nullptr;
    }
    PyObject *attr;
    while ((attr = PyIter_Next(it))) {
        if (instance == Py_None) {
            Py_DECREF(attr);
            Py_DECREF(it);
            return instance;
        }
        PyObject *next = PyObject_GetAttr(instance, attr);
        Py_DECREF(attr);
        Py_DECREF(instance);
        if (!next) {
            Py_DECREF(it);
            return nullptr;
        }
        instance = next;
    }
    Py_DECREF(it);
    if (PyErr_Occurred()) {
        Py_DECREF(instance);
        return nullptr;
    }
    return instance;
}

// ---------------------------------------------------- to_representation_unordered

// The readable fields of `self.fields` (write_only false), in their order,
// complete before any field's value is read.
bool readable_fields(PyObject *self, RefBuffer &out) {
    PyObject *fields = PyObject_GetAttr(self, N.fields);
    if (!fields) return false;
    PyObject *values = PyObject_CallMethodNoArgs(fields, N.values);
    Py_DECREF(fields);
    if (!values) return false;
    PyObject *it = PyObject_GetIter(values);
    Py_DECREF(values);
    if (!it) return false;
    PyObject *field;
    while ((field = PyIter_Next(it))) {
        PyObject *write_only = PyObject_GetAttr(field, N.write_only);
        int skip = write_only ? truth(write_only) : -1;
        Py_XDECREF(write_only);
        if (skip != 0) {
            Py_DECREF(field);
            if (skip < 0) {
                Py_DECREF(it);
                return false;
            }
            continue;
        }
        if (!out.push(field)) {
            Py_DECREF(it);
            return false;
        }
    }
    Py_DECREF(it);
    return !PyErr_Occurred();
}

// After field.get_attribute failed: true when the pending exception is a
// SkipField (as the module names it now), which is then cleared.
bool skip_field(PyObject *globals) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject *skip = global(globals, N.SkipField);
    if (!skip) {
        chain_context(t, v, tb);
        return false;
    }
    if (!valid_except_target(skip)) {
        PyErr_SetString(PyExc_TypeError,
                        "catching classes that do not inherit from BaseException is not allowed");
        chain_context(t, v, tb);
        return false;
    }
    if (PyErr_GivenExceptionMatches(t, skip)) {
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        return true;
    }
    PyErr_Restore(t, v, tb);
    return false;
}

// The serializer's output as a plain dict: field name -> rendered value, in
// field order; None attributes stay None, SkipField leaves the field out.
PyObject *to_representation_impl(PyObject *globals, PyObject *const *a) {
    PyObject *self = a[0], *instance = a[1];
    RefBuffer fields;
    if (!readable_fields(self, fields)) return nullptr;
    PyObject *ret = PyDict_New();
    if (!ret) return nullptr;
    // One spare slot in front lets bound-method calls borrow it.
    PyObject *stack[3] = {nullptr, nullptr, nullptr};
    for (Py_ssize_t i = 0; i < fields.size(); ++i) {
        PyObject *field = fields[i];
        stack[1] = field;
        stack[2] = instance;
        PyObject *attribute = PyObject_VectorcallMethod(
            N.get_attribute, stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!attribute) {
            if (skip_field(globals)) continue;
            Py_DECREF(ret);
            return nullptr;
        }
        PyObject *value;
        if (attribute == Py_None) {
            value = attribute;
        } else {
            stack[1] = field;
            stack[2] = attribute;
            value = PyObject_VectorcallMethod(N.to_representation, stack + 1,
                                              2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
            Py_DECREF(attribute);
            if (!value) {
                Py_DECREF(ret);
                return nullptr;
            }
        }
        PyObject *name = PyObject_GetAttr(field, N.field_name);
        int rc = name ? PyDict_SetItem(ret, name, value) : -1;
        Py_XDECREF(name);
        Py_DECREF(value);
        if (rc < 0) {
            Py_DECREF(ret);
            return nullptr;
        }
    }
    return ret;
}

// ---------------------------------------------------------- django_reverse_cached

// django_reverse(routename, args=args, kwargs=kwargs), the reverse function
// read from the module's namespace now.
PyObject *call_reverse(PyObject *globals, PyObject *routename, PyObject *args, PyObject *kwargs) {
    PyObject *reverse = global(globals, N.django_reverse);
    if (!reverse) return nullptr;
    Py_INCREF(reverse);
    PyObject *stack[4] = {nullptr, routename, args, kwargs};
    PyObject *r = PyObject_Vectorcall(reverse, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      N.args_kwargs);
    Py_DECREF(reverse);
    return r;
}

// The URL turned into a template: braces doubled, each token a "{}" slot.
PyObject *make_template(PyObject *url) {
    if (PyUnicode_CheckExact(url)) {
        PyObject *a = PyUnicode_Replace(url, N.lbrace, N.lbrace2, -1);
        PyObject *b = a ? PyUnicode_Replace(a, N.rbrace, N.rbrace2, -1) : nullptr;
        Py_XDECREF(a);
        PyObject *c = b ? PyUnicode_Replace(b, N.token, N.slot, -1) : nullptr;
        Py_XDECREF(b);
        return c;
    }
    PyObject *text = Py_NewRef(url);
    PyObject *pairs[3][2] = {{N.lbrace, N.lbrace2}, {N.rbrace, N.rbrace2}, {N.token, N.slot}};
    for (auto &pair : pairs) {
        PyObject *stack[3] = {text, pair[0], pair[1]};
        PyObject *next = PyObject_VectorcallMethod(N.replace, stack, 3, nullptr);
        Py_DECREF(text);
        if (!next) return nullptr;
        text = next;
    }
    return text;
}

// Result of fill_simple when the template holds more than literal text,
// doubled braces and "{}" slots: str.format does the work then.
PyObject *const kNotSimple = reinterpret_cast<PyObject *>(&N);

// str.format for an ASCII template made only of literal text, "{{", "}}" and
// "{}": the same text and the same errors, without the general parser.
PyObject *fill_simple(PyObject *tmpl, PyObject *const *vals, Py_ssize_t nvals) {
    constexpr int kMaxPieces = 48;
    struct Piece {
        Py_ssize_t start, len;  // len < 0: a slot
    } pieces[kMaxPieces];
    int npieces = 0;
    const auto *s = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(tmpl));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(tmpl);
    Py_ssize_t lit = 0;
    for (Py_ssize_t i = 0; i < n;) {
        const char c = s[i];
        if (c != '{' && c != '}') {
            ++i;
            continue;
        }
        const char d = i + 1 < n ? s[i + 1] : '\0';
        if (npieces + 2 > kMaxPieces) return kNotSimple;
        if (d == c) {  // "{{" or "}}": one brace of literal text
            pieces[npieces++] = {lit, i + 1 - lit};
        } else if (c == '{' && d == '}') {
            if (i > lit) pieces[npieces++] = {lit, i - lit};
            pieces[npieces++] = {0, -1};
        } else {
            return kNotSimple;
        }
        i += 2;
        lit = i;
    }
    if (lit < n) {
        if (npieces + 1 > kMaxPieces) return kNotSimple;
        pieces[npieces++] = {lit, n - lit};
    }

    // Each slot takes the next value's format(value, ""), in order.
    PyObject *texts[kMaxPieces];
    int ntexts = 0;
    Py_ssize_t total = 0;
    Py_UCS4 maxchar = 0x7f;
    auto release = [&] {
        for (int k = 0; k < ntexts; ++k) Py_DECREF(texts[k]);
    };
    for (int p = 0; p < npieces; ++p) {
        if (pieces[p].len >= 0) {
            total += pieces[p].len;
            continue;
        }
        if (ntexts >= nvals) {
            release();
            PyErr_Format(PyExc_IndexError,
                         "Replacement index %d out of range for positional args tuple", ntexts);
            return nullptr;
        }
        PyObject *t = PyObject_Format(vals[ntexts], N.empty);
        if (!t) {
            release();
            return nullptr;
        }
        texts[ntexts++] = t;
        total += PyUnicode_GET_LENGTH(t);
        Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(t);
        if (m > maxchar) maxchar = m;
    }
    if (npieces == 1 && pieces[0].len == n) {
        release();
        return Py_NewRef(tmpl);
    }
    PyObject *out = PyUnicode_New(total, maxchar);
    if (!out) {
        release();
        return nullptr;
    }
    Py_ssize_t pos = 0;
    int k = 0;
    if (maxchar <= 0x7f) {
        auto *dst = reinterpret_cast<char *>(PyUnicode_1BYTE_DATA(out));
        for (int p = 0; p < npieces; ++p) {
            const char *src;
            Py_ssize_t len;
            if (pieces[p].len >= 0) {
                src = s + pieces[p].start;
                len = pieces[p].len;
            } else {
                src = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(texts[k]));
                len = PyUnicode_GET_LENGTH(texts[k++]);
            }
            std::memcpy(dst + pos, src, len);
            pos += len;
        }
    } else {
        for (int p = 0; p < npieces; ++p) {
            Py_ssize_t len;
            if (pieces[p].len >= 0) {
                len = pieces[p].len;
                PyUnicode_CopyCharacters(out, pos, tmpl, pieces[p].start, len);
            } else {
                len = PyUnicode_GET_LENGTH(texts[k]);
                PyUnicode_CopyCharacters(out, pos, texts[k++], 0, len);
            }
            pos += len;
        }
    }
    release();
    return out;
}

// template.format(*args) when `args` is true, else template.format().
PyObject *fill_template(PyObject *tmpl, PyObject *args) {
    int has_args = truth(args);
    if (has_args < 0) return nullptr;
    if (PyUnicode_CheckExact(tmpl) && PyUnicode_IS_ASCII(tmpl)) {
        if (!has_args) {
            PyObject *r = fill_simple(tmpl, nullptr, 0);
            if (r != kNotSimple) return r;
        } else if (PyTuple_CheckExact(args)) {
            PyObject *r = fill_simple(tmpl, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args));
            if (r != kNotSimple) return r;
        } else if (PyList_CheckExact(args) && PyList_GET_SIZE(args) <= 16) {
            // Unpacked first, as *args does: formatting a value cannot change
            // what the next slot receives.
            PyObject *snapshot[16] = {};
            const Py_ssize_t nvals = PyList_GET_SIZE(args);
            for (Py_ssize_t i = 0; i < nvals; ++i) snapshot[i] = Py_NewRef(PyList_GET_ITEM(args, i));
            PyObject *r = fill_simple(tmpl, snapshot, nvals);
            for (Py_ssize_t i = 0; i < nvals; ++i) Py_DECREF(snapshot[i]);
            if (r != kNotSimple) return r;
        }
    }
    PyObject *format = PyObject_GetAttr(tmpl, N.format);
    if (!format) return nullptr;
    PyObject *values = has_args ? PySequence_Tuple(args) : PyTuple_New(0);
    PyObject *r = values ? PyObject_Call(format, values, nullptr) : nullptr;
    Py_XDECREF(values);
    Py_DECREF(format);
    return r;
}

// The URL of `routename` from the per-process template cache; calls with
// keyword URL arguments always go to the reverse function.
PyObject *reverse_cached_impl(PyObject *globals, PyObject *const *a) {
    PyObject *routename = a[0], *args = a[1], *kwargs = a[2];
    int has_kwargs = truth(kwargs);
    if (has_kwargs < 0) return nullptr;
    if (has_kwargs) return call_reverse(globals, routename, args, kwargs);

    PyObject *cache = global(globals, N.DJANGO_REVERSE_CACHE);
    if (!cache) return nullptr;
    PyObject *tmpl;
    Py_INCREF(cache);
    if (PyDict_CheckExact(cache)) {
        tmpl = Py_XNewRef(PyDict_GetItemWithError(cache, routename));
    } else {
        tmpl = PyObject_GetItem(cache, routename);
        if (!tmpl && !PyErr_ExceptionMatches(PyExc_KeyError)) {
            Py_DECREF(cache);
            return nullptr;
        }
    }
    Py_DECREF(cache);
    if (!tmpl && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
        PyErr_Clear();
    }

    if (!tmpl) {  // a miss: resolve the route once with a token per argument
        int has_args = truth(args);
        if (has_args < 0) return nullptr;
        PyObject *token_args;
        if (has_args) {
            Py_ssize_t count = PyObject_Size(args);
            if (count < 0) return nullptr;
            token_args = PyList_New(count);
            if (!token_args) return nullptr;
            for (Py_ssize_t i = 0; i < count; ++i)
                PyList_SET_ITEM(token_args, i, Py_NewRef(N.token));
        } else {
            token_args = Py_NewRef(args);
        }
        PyObject *url = call_reverse(globals, routename, token_args, kwargs);
        Py_DECREF(token_args);
        if (!url) return nullptr;
        tmpl = make_template(url);
        Py_DECREF(url);
        if (!tmpl) return nullptr;
        cache = global(globals, N.DJANGO_REVERSE_CACHE);
        if (!cache) {
            Py_DECREF(tmpl);
            return nullptr;
        }
        Py_INCREF(cache);
        int rc = PyObject_SetItem(cache, routename, tmpl);
        Py_DECREF(cache);
        if (rc < 0) {
            Py_DECREF(tmpl);
            return nullptr;
        }
    }
    PyObject *url = fill_template(tmpl, args);
    Py_DECREF(tmpl);
    return url;
}

// ------------------------------------------------------------------ the module

const velmora::pyfunc::Spec kGetAttribute = {
    "__get_attribute",
    "Follow the attribute chain `attrs` from `instance`; None as soon as a link is None.",
    get_attribute_impl,
    2,
    {"instance", "attrs"},
};
const velmora::pyfunc::Spec kToRepresentation = {
    "to_representation_unordered",
    "Object instance -> plain dict of primitive datatypes, in field order.",
    to_representation_impl,
    2,
    {"self", "instance"},
};
const velmora::pyfunc::Spec kReverseCached = {
    "django_reverse_cached",
    "django_reverse through a per-process cache of URL templates, one per route name.",
    reverse_cached_impl,
    3,
    {"routename", "args", "kwargs"},
};

// The web framework's reverse: django.core.urlresolvers where that module
// exists (Django before 2.0), else django.urls.
PyObject *import_django_reverse(PyObject *globals) {
    PyObject *reverse = import_from(globals, "django.core.urlresolvers", "reverse");
    if (reverse || !PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return reverse;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    PyObject *missing = v ? PyObject_GetAttrString(v, "name") : nullptr;
    bool absent = missing && PyUnicode_Check(missing) &&
                  PyUnicode_CompareWithASCIIString(missing, "django.core.urlresolvers") == 0;
    Py_XDECREF(missing);
    if (!absent) {
        PyErr_Clear();
        PyErr_Restore(t, v, tb);
        return nullptr;
    }
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    return import_from(globals, "django.urls", "reverse");
}

// Binds `value` (a new reference) under `name` in `globals`.
bool bind(PyObject *globals, const char *name, PyObject *value) {
    if (!value) return false;
    int rc = PyDict_SetItemString(globals, name, value);
    Py_DECREF(value);
    return rc == 0;
}

bool define(PyObject *globals, const velmora::pyfunc::Spec &spec) {
    return bind(globals, spec.name, velmora::pyfunc::make_function(&spec, globals, kModuleName));
}

// globals[name] as a new reference (KeyError-free: every name here was bound above).
PyObject *bound(PyObject *globals, PyObject *name) { return Py_XNewRef(global(globals, name)); }

bool patch(PyObject *globals) {
    // 1-5: every import before the first replacement.
    if (!bind(globals, "django_reverse", import_django_reverse(globals))) return false;
    for (const char *mod : {"rest_framework.fields", "rest_framework.serializers"})
        if (!bind(globals, "rest_framework", PyImport_ImportModuleLevel(mod, globals, nullptr, nullptr, 0)))
            return false;
    if (!bind(globals, "_reverse", import_from(globals, "rest_framework.reverse", "_reverse")))
        return false;
    if (!bind(globals, "SkipField", import_from(globals, "rest_framework.serializers", "SkipField")))
        return false;
    if (!bind(globals, "DJANGO_REVERSE_CACHE", PyDict_New())) return false;

    // 6: rest_framework.fields.get_attribute = __get_attribute
    if (!define(globals, kGetAttribute)) return false;
    PyObject *rf = bound(globals, N.rest_framework);
    PyObject *fields = rf ? PyObject_GetAttr(rf, N.fields) : nullptr;
    int rc = fields ? PyObject_SetAttr(fields, N.get_attribute,
                                       PyDict_GetItemString(globals, kGetAttribute.name))
                    : -1;
    Py_XDECREF(fields);
    Py_XDECREF(rf);
    if (rc < 0) return false;

    // 7: rest_framework.serializers.Serializer.to_representation = to_representation_unordered
    if (!define(globals, kToRepresentation)) return false;
    rf = bound(globals, N.rest_framework);
    PyObject *serializers = rf ? PyObject_GetAttr(rf, N.serializers) : nullptr;
    PyObject *serializer = serializers ? PyObject_GetAttr(serializers, N.Serializer) : nullptr;
    rc = serializer ? PyObject_SetAttr(serializer, N.to_representation,
                                       PyDict_GetItemString(globals, kToRepresentation.name))
                    : -1;
    Py_XDECREF(serializer);
    Py_XDECREF(serializers);
    Py_XDECREF(rf);
    if (rc < 0) return false;

    // 8: _reverse.__globals__["django_reverse"] = django_reverse_cached
    if (!define(globals, kReverseCached)) return false;
    PyObject *reverse = bound(globals, N._reverse);
    PyObject *reverse_globals = reverse ? PyObject_GetAttr(reverse, N.__globals__) : nullptr;
    rc = reverse_globals ? PyObject_SetItem(reverse_globals, N.django_reverse,
                                            PyDict_GetItemString(globals, kReverseCached.name))
                         : -1;
    Py_XDECREF(reverse_globals);
    Py_XDECREF(reverse);
    return rc == 0;
}

PyModuleDef hacks_module = {
    PyModuleDef_HEAD_INIT,
    "hacks",
    "An assortment of hacks that make up for the REST framework being slow,\n"
    "patched into place upon import.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_hacks() {
    if (velmora::pyfunc::ready_type("velapi.hacks.function") < 0) return nullptr;
    if (!N.args_kwargs && !make_names()) return nullptr;
    PyObject *m = PyModule_Create(&hacks_module);
    if (!m) return nullptr;
    if (!patch(PyModule_GetDict(m))) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
