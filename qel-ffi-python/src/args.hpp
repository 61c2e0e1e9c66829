#pragma once
// Reading Python arguments against an entry's parameter list.
//
// An entry is described once by its Signature: its name, the text signature
// Python shows ("($self, key, k=None)") and its docstring. The parameter names
// and how many lead without a default come from the text signature, so the
// names in error messages can never drift from what `inspect.signature` shows.
// Every parameter may be given by position or by keyword; an optional one given
// None counts as not given.
//
// read_args<Kinds...>(sig, args, kwargs) checks the call's shape and converts
// each argument by its kind:
//   Text      str -> std::string (UTF-8)
//   Path      a str naming a file -> std::string; an embedded NUL raises
//             ValueError "embedded null byte", as open() does (the system
//             would silently cut the path there)
//   U32, U64  int (or __index__) in range -> unsigned; OverflowError outside
//   Size      as U32, but True and False are refused (a size, not a flag)
//   F64       float or anything float() takes -> double
//   Bool      True/False (and numpy bools) -> bool
//   TextList  a sequence of str, but not a str -> std::vector<std::string>
//   Object    any object, None included -> Ref (no check that it can be called)
//   Opt<K>    for a parameter with a default: std::optional of K's value
// A TypeError from a conversion becomes "argument '<name>': <message>" with the
// conversion's exception as __cause__; other errors pass unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "py_error.hpp"

namespace qel::ffi {

class Signature {
 public:
  // owner: "QelRuntime" for methods and the constructor, nullptr for module functions.
  Signature(const char* owner, const char* name, const char* text_signature, const char* docstring);

  const std::string& name() const noexcept { return name_; }
  // "QelRuntime.state_get()" or "execute()": the name used in argument errors.
  const std::string& full_name() const noexcept { return full_name_; }
  const std::vector<std::string>& params() const noexcept { return params_; }
  std::size_t required() const noexcept { return required_; }
  // The documentation the host reads: name, text signature, "\n--\n\n", docstring.
  const char* doc() const noexcept { return doc_.c_str(); }

 private:
  std::string name_;
  std::string full_name_;
  std::vector<std::string> params_;
  std::size_t required_ = 0;
  std::string doc_;
};

// Checks the call's shape; out[i] receives a borrowed reference to the object
// given for parameter i, or nullptr when it was not given (or was None for an
// optional parameter). `out` has room for sig.params().size() entries.
PyResult<void> extract_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// The name of an object's type as messages show it ("int", "QelRuntime").
std::string type_name_of(PyObject* o);
// TypeError "'<type>' object cannot be converted to '<expected>'".
PyError cannot_convert(PyObject* o, std::string_view expected);

struct Text {
  using value = std::string;
  static PyResult<value> convert(PyObject* o);
};
struct Path {
  using value = std::string;
  static PyResult<value> convert(PyObject* o);
};
struct U32 {
  using value = uint32_t;
  static PyResult<value> convert(PyObject* o);
};
struct Size {
  using value = uint32_t;
  static PyResult<value> convert(PyObject* o);
};
struct U64 {
  using value = uint64_t;
  static PyResult<value> convert(PyObject* o);
};
struct F64 {
  using value = double;
  static PyResult<value> convert(PyObject* o);
};
struct Bool {
  using value = bool;
  static PyResult<value> convert(PyObject* o);
};
struct TextList {
  using value = std::vector<std::string>;
  static PyResult<value> convert(PyObject* o);
};
struct Object {
  using value = Ref;
  static PyResult<value> convert(PyObject* o) { return Ref::borrow(o); }
};
template <class K>
struct Opt {
  using value = std::optional<typename K::value>;
};

namespace detail {

// Wraps a conversion's TypeError with the parameter's name.
PyError name_argument(const std::string& param, PyError e);

template <class K>
struct IsOpt : std::false_type {};
template <class K>
struct IsOpt<Opt<K>> : std::true_type {
  using inner = K;
};

template <class K>
PyResult<typename K::value> convert_one(const Signature& sig, std::size_t i, PyObject* o) {
  if constexpr (IsOpt<K>::value) {
    if (o == nullptr) return std::optional<typename K::value::value_type>{};
    auto v = IsOpt<K>::inner::convert(o);
    if (!v) return std::unexpected(name_argument(sig.params()[i], std::move(v).error()));
    return std::optional<typename K::value::value_type>(std::move(*v));
  } else {
    if (o == nullptr) {
      // A required kind on a parameter with a default: a table mistake of ours.
      throw InternalFailure("parameter '" + sig.params()[i] + "' of " + sig.full_name() +
                            " has a default but no optional kind");
    }
    auto v = K::convert(o);
    if (!v) return std::unexpected(name_argument(sig.params()[i], std::move(v).error()));
    return v;
  }
}

void check_arity(const Signature& sig, std::size_t kinds);

}  // namespace detail

template <class... K>
PyResult<std::tuple<typename K::value...>> read_args(const Signature& sig, PyObject* args,
                                                     PyObject* kwargs) {
  constexpr std::size_t n = sizeof...(K);
  if (sig.params().size() != n) detail::check_arity(sig, n);
  PyObject* given[n == 0 ? 1 : n] = {};
  if (auto shape = extract_arguments(sig, args, kwargs, given); !shape) {
    return std::unexpected(std::move(shape).error());
  }
  std::optional<PyError> failed;
  auto one = [&]<class Kind>(std::size_t i) -> typename Kind::value {
    if (failed) return typename Kind::value{};
    auto v = detail::convert_one<Kind>(sig, i, given[i]);
    if (!v) {
      failed = std::move(v).error();
      return typename Kind::value{};
    }
    return std::move(*v);
  };
  // Arguments convert in parameter order; the first failure wins.
  auto values = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<typename K::value...>{one.template operator()<K>(I)...};
  }(std::index_sequence_for<K...>{});
  if (failed) return std::unexpected(std::move(*failed));
  return values;
}

}  // namespace qel::ffi
