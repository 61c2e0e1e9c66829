#include "args.hpp"

#include <climits>
#include <string_view>

#include <fmt/format.h>

namespace qel::ffi {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else if (i + 1 == names.size()) {
        out += ", and ";
      } else {
        out += ", ";
      }
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

const char* was_were(std::size_t n) { return n == 1 ? "was" : "were"; }

// An argument of an integer kind as a signed 64-bit value: the host's TypeError
// for a non-integer and its own OverflowError beyond the 64-bit range.
PyResult<long long> as_i64(PyObject* o) {
  long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) return std::unexpected(PyError::fetch());
  return v;
}

PyError out_of_range() {
  return PyError::overflow_error("out of range integral type conversion attempted");
}

}  // namespace

Signature::Signature(const char* owner, const char* name, const char* text_signature,
                     const char* docstring)
    : name_(name) {
  full_name_ = owner ? fmt::format("{}.{}()", owner, name) : fmt::format("{}()", name);
  std::string_view sig(text_signature);
  if (sig.size() >= 2 && sig.front() == '(' && sig.back() == ')') sig = sig.substr(1, sig.size() - 2);
  bool any_default = false;
  while (!sig.empty()) {
    std::size_t comma = sig.find(',');
    std::string_view part = trim(sig.substr(0, comma));
    sig = comma == std::string_view::npos ? std::string_view{} : sig.substr(comma + 1);
    if (part.empty() || part.starts_with('$')) continue;
    std::size_t eq = part.find('=');
    bool has_default = eq != std::string_view::npos;
    params_.emplace_back(trim(part.substr(0, eq)));
    if (!has_default && !any_default) ++required_;
    any_default = any_default || has_default;
  }
  doc_ = fmt::format("{}{}\n--\n\n{}", name, text_signature, docstring);
}

PyResult<void> extract_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                                 PyObject** out) {
  const auto& params = sig.params();
  const std::size_t n = params.size();
  const std::size_t given = args ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
  if (given > n) {
    if (sig.required() == n) {
      return std::unexpected(PyError::type_error(
          fmt::format("{} takes {} positional arguments but {} {} given", sig.full_name(), n, given,
                      was_were(given))));
    }
    return std::unexpected(PyError::type_error(
        fmt::format("{} takes from {} to {} positional arguments but {} {} given", sig.full_name(),
                    sig.required(), n, given, was_were(given))));
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = i < given ? PyTuple_GET_ITEM(args, i) : nullptr;

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t len = 0;
      const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
      if (k == nullptr) {
        PyErr_Clear();
        return std::unexpected(PyError::type_error(fmt::format("{} keywords must be strings", sig.full_name())));
      }
      std::string_view name(k, static_cast<std::size_t>(len));
      std::size_t idx = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (params[i] == name) {
          idx = i;
          break;
        }
      }
      if (idx == n) {
        return std::unexpected(PyError::type_error(
            fmt::format("{} got an unexpected keyword argument '{}'", sig.full_name(), name)));
      }
      if (idx < given) {
        return std::unexpected(PyError::type_error(
            fmt::format("{} got multiple values for argument '{}'", sig.full_name(), name)));
      }
      out[idx] = value;
    }
  }

  std::vector<std::string> missing;
  for (std::size_t i = 0; i < sig.required(); ++i) {
    if (out[i] == nullptr) missing.push_back(params[i]);
  }
  if (!missing.empty()) {
    return std::unexpected(PyError::type_error(
        fmt::format("{} missing {} required positional {}: {}", sig.full_name(), missing.size(),
                    missing.size() == 1 ? "argument" : "arguments", quoted_list(missing))));
  }
  for (std::size_t i = sig.required(); i < n; ++i) {
    if (out[i] == Py_None) out[i] = nullptr;
  }
  return {};
}

std::string type_name_of(PyObject* o) {
  std::string_view full(Py_TYPE(o)->tp_name);
  std::size_t dot = full.rfind('.');
  return std::string(dot == std::string_view::npos ? full : full.substr(dot + 1));
}

PyError cannot_convert(PyObject* o, std::string_view expected) {
  return PyError::type_error(
      fmt::format("'{}' object cannot be converted to '{}'", type_name_of(o), expected));
}

PyResult<std::string> Text::convert(PyObject* o) {
  if (!PyUnicode_Check(o)) return std::unexpected(cannot_convert(o, "str"));
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (s == nullptr) return std::unexpected(PyError::fetch());
  return std::string(s, static_cast<std::size_t>(len));
}

PyResult<std::string> Path::convert(PyObject* o) {
  auto text = Text::convert(o);
  if (text && text->find('\0') != std::string::npos) {
    return std::unexpected(PyError::value_error("embedded null byte"));
  }
  return text;
}

PyResult<uint32_t> U32::convert(PyObject* o) {
  auto v = as_i64(o);
  if (!v) return std::unexpected(std::move(v).error());
  if (*v < 0 || *v > static_cast<long long>(UINT32_MAX)) return std::unexpected(out_of_range());
  return static_cast<uint32_t>(*v);
}

PyResult<uint32_t> Size::convert(PyObject* o) {
  if (PyBool_Check(o)) return std::unexpected(cannot_convert(o, "int"));
  return U32::convert(o);
}

PyResult<uint64_t> U64::convert(PyObject* o) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return std::unexpected(PyError::fetch());
  if (PyObject_RichCompareBool(index.get(), Ref::steal(PyLong_FromLong(0)).get(), Py_LT) == 1) {
    return std::unexpected(out_of_range());
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return std::unexpected(PyError::fetch());
  }
  return static_cast<uint64_t>(v);
}

PyResult<double> F64::convert(PyObject* o) {
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) return std::unexpected(PyError::fetch());
  return d;
}

PyResult<bool> Bool::convert(PyObject* o) {
  if (PyBool_Check(o)) return o == Py_True;
  // numpy's boolean scalars answer through their own truth conversion.
  std::string_view tn(Py_TYPE(o)->tp_name);
  if (tn == "numpy.bool_" || tn == "numpy.bool") {
    int t = PyObject_IsTrue(o);
    if (t < 0) return std::unexpected(PyError::fetch());
    return t == 1;
  }
  return std::unexpected(cannot_convert(o, "bool"));
}

PyResult<std::vector<std::string>> TextList::convert(PyObject* o) {
  if (PyUnicode_Check(o)) {
    return std::unexpected(PyError::type_error("a str is not taken as a list of str"));
  }
  if (!PySequence_Check(o)) return std::unexpected(cannot_convert(o, "Sequence"));
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return std::unexpected(PyError::fetch());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return std::unexpected(PyError::fetch());
    auto s = Text::convert(item.get());
    if (!s) return std::unexpected(std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

namespace detail {

PyError name_argument(const std::string& param, PyError e) {
  if (!e.is(PyExc_TypeError)) return e;
  std::string message;
  Ref cause;
  if (e.raised) {
    cause = std::move(e.raised);
    Ref s = Ref::steal(PyObject_Str(cause.get()));
    const char* u = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (u == nullptr) PyErr_Clear();
    message = u ? u : "";
  } else {
    message = e.message;
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (text) cause = Ref::steal(PyObject_CallOneArg(e.type, text.get()));
    if (!cause) PyErr_Clear();
  }
  PyError named = PyError::type_error(fmt::format("argument '{}': {}", param, message));
  named.cause = std::move(cause);
  return named;
}

void check_arity(const Signature& sig, std::size_t kinds) {
  throw InternalFailure(fmt::format("{} reads {} arguments but its signature has {}", sig.full_name(),
                                    kinds, sig.params().size()));
}

}  // namespace detail

}  // namespace qel::ffi
