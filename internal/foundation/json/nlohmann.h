// nlohmann::json for this tree: every source and header includes this header
// instead of <nlohmann/json.hpp>, and its target links tolv::json.
//
// The library's class templates are heavy, and a test build compiles them
// with the sanitizers in every translation unit that uses them. The classes
// that every user instantiates (the value types nlohmann::json and
// nlohmann::ordered_json, their iterators, serializers, parsers and lexers
// for the inputs we parse from, and the standard containers of values) are
// declared here as explicit instantiations and defined once, in
// nlohmann.cpp; other units call them instead of instantiating their own.
// Member templates (get<T>, value(), the constructors from other types...)
// and the binary formats' readers and writers are still instantiated where
// they are used.
#pragma once

#include <cstdio>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// KEYWORD is `extern template` for the declarations, `template` for the
// definitions. The list is spelled once for both value types.
#define TOLV_NLOHMANN_EXPLICIT_FOR(KEYWORD, J)                                                             \
  KEYWORD class nlohmann::detail::serializer<J>;                                                           \
  TOLV_NLOHMANN_EXPLICIT_ITERATOR(KEYWORD, nlohmann::detail::iter_impl<J>)                                \
  KEYWORD class nlohmann::detail::iter_impl<const J>;                                                      \
  TOLV_NLOHMANN_EXPLICIT_COMPARE(KEYWORD, nlohmann::detail::iter_impl<J>)                                  \
  TOLV_NLOHMANN_EXPLICIT_COMPARE(KEYWORD, nlohmann::detail::iter_impl<const J>)                            \
  KEYWORD class nlohmann::detail::iteration_proxy_value<nlohmann::detail::iter_impl<J>>;                   \
  KEYWORD class nlohmann::detail::iteration_proxy_value<nlohmann::detail::iter_impl<const J>>;             \
  KEYWORD class nlohmann::detail::json_ref<J>;                                                             \
  KEYWORD class nlohmann::detail::json_sax_dom_parser<J>;                                                  \
  KEYWORD class nlohmann::detail::json_sax_dom_callback_parser<J>;                                         \
  KEYWORD class nlohmann::detail::lexer_base<J>;                                                           \
  KEYWORD class std::function<bool(int, nlohmann::detail::parse_event_t, J&)>;                             \
  TOLV_NLOHMANN_EXPLICIT_INPUT(KEYWORD, J, nlohmann::detail::iterator_input_adapter<const char*>)          \
  TOLV_NLOHMANN_EXPLICIT_INPUT(KEYWORD, J,                                                                 \
                               nlohmann::detail::iterator_input_adapter<std::string::const_iterator>)      \
  TOLV_NLOHMANN_EXPLICIT_INPUT(KEYWORD, J, nlohmann::detail::input_stream_adapter)                         \
  KEYWORD class std::vector<J>;

// The mutable iterator member by member: its converting constructor and
// assignment from the const iterator do not compile, so the class cannot be
// instantiated whole.
#define TOLV_NLOHMANN_EXPLICIT_ITERATOR(KEYWORD, I)              \
  KEYWORD I::iter_impl(I::pointer) noexcept;                     \
  KEYWORD I::reference I::operator*() const;                     \
  KEYWORD I::pointer I::operator->() const;                      \
  KEYWORD I I::operator++(int) &;                                \
  KEYWORD I& I::operator++();                                    \
  KEYWORD I I::operator--(int) &;                                \
  KEYWORD I& I::operator--();                                    \
  KEYWORD bool I::operator<(const I&) const;                     \
  KEYWORD bool I::operator<=(const I&) const;                    \
  KEYWORD bool I::operator>(const I&) const;                     \
  KEYWORD bool I::operator>=(const I&) const;                    \
  KEYWORD I& I::operator+=(I::difference_type);                  \
  KEYWORD I& I::operator-=(I::difference_type);                  \
  KEYWORD I I::operator+(I::difference_type) const;              \
  KEYWORD I I::operator-(I::difference_type) const;              \
  KEYWORD I::difference_type I::operator-(const I&) const;       \
  KEYWORD I::reference I::operator[](I::difference_type) const;  \
  KEYWORD const I::object_t::key_type& I::key() const;           \
  KEYWORD I::reference I::value() const;                         \
  KEYWORD void I::set_begin() noexcept;                          \
  KEYWORD void I::set_end() noexcept;

// Comparing two iterators of one kind (a member template).
#define TOLV_NLOHMANN_EXPLICIT_COMPARE(KEYWORD, I) \
  KEYWORD bool I::operator==(const I&) const;      \
  KEYWORD bool I::operator!=(const I&) const;

// The parser and the lexer over one input: const char* covers C strings,
// std::string_view and contiguous byte ranges; std::string::const_iterator
// covers std::string; input_stream_adapter covers std::istream.
#define TOLV_NLOHMANN_EXPLICIT_INPUT(KEYWORD, J, A) \
  KEYWORD class nlohmann::detail::lexer<J, A>;      \
  KEYWORD class nlohmann::detail::parser<J, A>;

#define TOLV_NLOHMANN_EXPLICIT(KEYWORD)                                              \
  KEYWORD class nlohmann::detail::iterator_input_adapter<const char*>;               \
  KEYWORD class nlohmann::detail::iterator_input_adapter<std::string::const_iterator>; \
  KEYWORD class nlohmann::detail::output_stream_adapter<char>;                       \
  KEYWORD class nlohmann::detail::output_string_adapter<char, std::string>;          \
  KEYWORD class nlohmann::basic_json<>;                                              \
  KEYWORD class nlohmann::basic_json<nlohmann::ordered_map>;                         \
  KEYWORD class std::map<std::string, nlohmann::json, std::less<>>;                  \
  KEYWORD class nlohmann::ordered_map<std::string, nlohmann::ordered_json, std::less<>>; \
  TOLV_NLOHMANN_EXPLICIT_FOR(KEYWORD, nlohmann::json)                                \
  TOLV_NLOHMANN_EXPLICIT_FOR(KEYWORD, nlohmann::ordered_json)

TOLV_NLOHMANN_EXPLICIT(extern template)
