// The container format's tables and rules as the core holds them, for the package's Python
// layers (footer facts, pruning, inspection): type tags, strategies, block tags, secondary
// codecs and string layouts; what a block's stored bounds say per type; and the tree of a
// vc.col() predicate. The Python side keeps no copy of any of them.
#include "native_api.h"

#include "codecs/registry.h"
#include "codecs/string/layouts.h"
#include "codecs/wrapping.h"
#include "container/predicate.h"
#include "format/dtype.h"
#include "format/error.h"
#include "predicates.h"

namespace vnative {

namespace {

using vpy::Ref;

// Goes through the decimal text, so any i128 value, including negatives, becomes an exact Python
// integer.
PyObject* i128_to_py(vesk::i128 v) {
  const std::string text = vesk::i128_to_string(v);
  return PyLong_FromString(text.c_str(), nullptr, 10);
}

// A non-negative Python integer below 2^128 (bounds as read_footer gives them).
bool to_u128(PyObject* o, const char* name, vesk::u128& out) {
  // PyNumber_Index accepts any object with __index__, and its failure is reported with the
  // argument name prefixed.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) {
    vpy::prefix_type_error(name);
    return false;
  }
  // The masked conversion keeps the low 64 bits. The high half comes from a right shift by 64,
  // masked as well, so bits above 128 are dropped. For example, 2^64 + 5 gives low 5 and high 1.
  const unsigned long long low = PyLong_AsUnsignedLongLongMask(index.get());
  // A masked result of all ones is a valid value, so only PyErr_Occurred tells a failure apart.
  if (low == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  Ref shift = Ref::steal(PyLong_FromLong(64));
  Ref high_obj = Ref::steal(PyNumber_Rshift(index.get(), shift.get()));
  if (!high_obj) return false;
  const unsigned long long high = PyLong_AsUnsignedLongLongMask(high_obj.get());
  if (high == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = (static_cast<vesk::u128>(high) << 64) | low;
  return true;
}

// Sets d[key] = value, stealing value; false with an exception set.
bool set_item(PyObject* d, PyObject* key, PyObject* value) {
  // Both references are taken over even on failure, so callers pass new references and never
  // release them. A null key or value from a failed constructor fails here with its exception
  // still set.
  Ref k = Ref::steal(key), v = Ref::steal(value);
  return k && v && PyDict_SetItem(d, k.get(), v.get()) == 0;
}

PyObject* str(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// A dict keyed by each type's tag byte. The kind is tested in order container, string, Offsets,
// and anything else is "value", so the first test that matches wins.
PyObject* dtype_table() {
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  for (vesk::DType t : vesk::all_dtypes()) {
    const char* kind = vesk::dtype_is_container(t) ? "container"
                       : vesk::dtype_is_string(t)  ? "string"
                       : t == vesk::DType::Offsets ? "offsets"
                                                   : "value";
    PyObject* row = Py_BuildValue("(NNIs)", str(vesk::dtype_text_name(t)), str(vesk::dtype_variant_name(t)),
                                  vesk::dtype_value_bits(t), kind);
    if (!set_item(out.get(), PyLong_FromLong(vesk::dtype_tag(t)), row)) return nullptr;
  }
  return out.release();
}

PyObject* fn_format_tables(PyObject*, PyObject*) {
  return vpy::guarded([&]() -> PyObject* {
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    if (PyDict_SetItemString(out.get(), "dtypes", Ref::steal(dtype_table()).get()) < 0) return nullptr;

    Ref strategies = Ref::steal(PyDict_New());
    if (!strategies) return nullptr;
    // Ids are walked from 1 upward until strategy_from_id returns empty, so only ids contiguous
    // from 1 are listed; the first unknown id ends the loop.
    for (uint16_t id = 1; auto s = vesk::strategy_from_id(id); ++id)
      if (!set_item(strategies.get(), PyLong_FromLong(id),
                    Py_BuildValue("(NN)", str(vesk::strategy_request_name(*s)), str(vesk::strategy_variant_name(*s)))))
        return nullptr;
    if (PyDict_SetItemString(out.get(), "strategies", strategies.get()) < 0) return nullptr;

    Ref tags = Ref::steal(PyDict_New());
    if (!tags) return nullptr;
    // Numeric block tags come from the codec registry's uint64_t list. String blocks have a single
    // tag, given separately as string_tag.
    for (const auto& codec : vesk::codecs::numeric_codecs<uint64_t>())
      if (!set_item(tags.get(), PyLong_FromLong(vesk::tag_byte(codec.tag)), PyUnicode_FromString(codec.name)))
        return nullptr;
    if (PyDict_SetItemString(out.get(), "block_tags", tags.get()) < 0) return nullptr;
    Ref string_tag = Ref::steal(PyLong_FromLong(vesk::tag_byte(vesk::BlockTag::String)));
    if (!string_tag || PyDict_SetItemString(out.get(), "string_tag", string_tag.get()) < 0) return nullptr;

    Ref codecs = Ref::steal(PyDict_New());
    if (!codecs) return nullptr;
    // The secondary codecs are listed here by hand and keyed by their enum byte value.
    for (auto c : {vesk::SecondaryCodec::None, vesk::SecondaryCodec::Lz4, vesk::SecondaryCodec::Zstd,
                   vesk::SecondaryCodec::Brotli})
      if (!set_item(codecs.get(), PyLong_FromLong(static_cast<uint8_t>(c)),
                    PyUnicode_FromString(vesk::secondary_codec_name(c))))
        return nullptr;
    if (PyDict_SetItemString(out.get(), "secondary_codecs", codecs.get()) < 0) return nullptr;

    Ref layouts = Ref::steal(PyDict_New());
    if (!layouts) return nullptr;
    for (const auto& layout : vesk::string_compressor::layouts())
      if (!set_item(layouts.get(), PyLong_FromLong(vesk::layout_byte(layout.id)), PyUnicode_FromString(layout.name)))
        return nullptr;
    if (PyDict_SetItemString(out.get(), "string_layouts", layouts.get()) < 0) return nullptr;
    return out.release();
  });
}

// The tag is checked against 0..255 and the core's dtype list. An out-of-range or unknown tag
// gives None rather than an error; for example, tag 300 never reaches dtype_from_u8.
PyObject* fn_value_range(PyObject*, PyObject* args, PyObject* kwargs) {
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"dtype_tag", "z_min", "z_max"};
    PyObject* a[3];
    if (!vpy::bind("value_range", args, kwargs, names, 3, a)) return nullptr;
    const long tag = PyLong_AsLong(a[0]);
    if (tag == -1 && PyErr_Occurred()) return nullptr;
    vesk::u128 lo, hi;
    if (!to_u128(a[1], "z_min", lo) || !to_u128(a[2], "z_max", hi)) return nullptr;
    const auto dtype = tag >= 0 && tag <= 255 ? vesk::dtype_from_u8(static_cast<uint8_t>(tag)) : std::nullopt;
    if (!dtype) Py_RETURN_NONE;
    // Integer kinds come back as Python ints built from i128 bounds and Float as two floats; any
    // other kind means the bounds prove nothing, and None is returned.
    const vesk::ValueRange r = vesk::value_range(*dtype, lo, hi);
    switch (r.kind) {
      case vesk::ValueRange::Kind::Integer:
        return Py_BuildValue("(NN)", i128_to_py(r.lo), i128_to_py(r.hi));
      case vesk::ValueRange::Kind::Float:
        return Py_BuildValue("(dd)", r.flo, r.fhi);
      default:
        Py_RETURN_NONE;
    }
  });
}

// Recursive: And and Or nodes nest the tuples of both children. The first element of every tuple
// names the node kind, matching the predicate_tree docstring.
PyObject* predicate_tuple(const vpy::PredicateValue& p) {
  using Kind = vpy::PredicateValue::Kind;
  switch (p.kind) {
    case Kind::None:
      return Py_BuildValue("(s)", "None");
    case Kind::GreaterThan:
    case Kind::LessThan:
    case Kind::Equal: {
      const char* name = p.kind == Kind::GreaterThan ? "GreaterThan" : p.kind == Kind::LessThan ? "LessThan" : "Equal";
      return Py_BuildValue("(sNN)", name, vpy::str_to_py(p.column), i128_to_py(p.value));
    }
    case Kind::Between:
      return Py_BuildValue("(sNNN)", "Between", vpy::str_to_py(p.column), i128_to_py(p.value), i128_to_py(p.hi));
    case Kind::EqualStr:
      return Py_BuildValue("(sNN)", "EqualStr", vpy::str_to_py(p.column), vpy::str_to_py(p.text));
    case Kind::InStr: {
      Ref values = Ref::steal(PyList_New(0));
      if (!values) return nullptr;
      for (const std::string& t : p.texts) {
        Ref s = Ref::steal(vpy::str_to_py(t));
        if (!s || PyList_Append(values.get(), s.get()) < 0) return nullptr;
      }
      // O adds a reference to the list, so it survives when values releases its own.
      return Py_BuildValue("(sNO)", "InStr", vpy::str_to_py(p.column), values.get());
    }
    case Kind::And:
    case Kind::Or:
      return Py_BuildValue("(sNN)", p.kind == Kind::And ? "And" : "Or", predicate_tuple(*p.left),
                           predicate_tuple(*p.right));
  }
  // Reached only when kind matches none of the cases above.
  Py_RETURN_NONE;
}

PyObject* fn_predicate_tree(PyObject*, PyObject* args, PyObject* kwargs) {
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"predicate"};
    PyObject* a[1];
    if (!vpy::bind("predicate_tree", args, kwargs, names, 1, a)) return nullptr;
    // The Predicate class of the public module: its objects have the layout predicates.h gives.
    Ref module = Ref::steal(PyImport_ImportModule("veskcompress._veskcompress"));
    if (!module) return nullptr;
    Ref type = Ref::steal(PyObject_GetAttrString(module.get(), "Predicate"));
    if (!type) return nullptr;
    if (reinterpret_cast<PyObject*>(Py_TYPE(a[0])) != type.get())
      return vpy::raise_argument("predicate", "expected a veskcompress.Predicate, got " + vpy::type_name(a[0]));
    return predicate_tuple(*reinterpret_cast<vpy::PredicateObject*>(a[0])->value);
  });
}

}  // namespace

// METH_NOARGS functions are called with self and a null argument, so format_tables fits
// PyCFunction without the void(*)() cast the keyword functions need.
PyMethodDef kFormatFunctions[] = {
    {"format_tables", reinterpret_cast<PyCFunction>(fn_format_tables), METH_NOARGS,
     "format_tables()\n--\n\n"
     "The format's tables as the core holds them: {\"dtypes\": {tag: (text name, variant name, value\n"
     "bits, kind)}, \"strategies\": {id: (request name, variant name)}, \"block_tags\": {tag: codec\n"
     "name} for numeric blocks, \"string_tag\": the tag of string blocks, \"secondary_codecs\": {byte:\n"
     "name}, \"string_layouts\": {layout byte: name}}. Kinds: \"value\", \"string\", \"offsets\",\n"
     "\"container\"."},
    {"value_range", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn_value_range)),
     METH_VARARGS | METH_KEYWORDS,
     "value_range(dtype_tag, z_min, z_max)\n--\n\n"
     "The values a block may hold, from the bounds its footer entry stores, read through its type:\n"
     "(lo, hi) as integers (integers, Booleans, dates, timestamps, decimals unscaled) or floats, or\n"
     "None when the bounds prove nothing (both signs, a NaN, strings)."},
    {"predicate_tree", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn_predicate_tree)),
     METH_VARARGS | METH_KEYWORDS,
     "predicate_tree(predicate)\n--\n\n"
     "A vc.col() predicate as nested tuples: (\"GreaterThan\" | \"LessThan\" | \"Equal\", column,\n"
     "value), (\"Between\", column, lo, hi), (\"EqualStr\", column, text), (\"InStr\", column,\n"
     "[texts]), (\"And\" | \"Or\", left, right) or (\"None\",)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vnative
