// A record's wire form as a list of fields: every packet and reply record
// names its fields in wire order (a constexpr Fields() that returns a tuple of
// the kinds below), and one encoder and one decoder walk that list.
//
// Decoding reads the fields in order and stops at the first one that does not
// fit, with its error: "packet too short" for every shortfall. Fields after
// it keep the values they had. Bytes after the last field are left unread.
//
// A field list may hold one Split marker: the two-buffer encoder writes what
// comes before it into the first buffer and the rest into the second, so a
// reply's variable tail can go out without being copied behind its header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/sharing/sftp/attrs.h"
#include "internal/sharing/sftp/status.h"
#include "internal/sharing/sftp/wire.h"

namespace tolv::sharing::sftp::fields {

// Where a field's value lives in its record: a member, or a member of a
// member.
template <class P>
struct Member {
  P p;
  template <class R>
  constexpr auto& operator()(R& r) const {
    return r.*p;
  }
};

template <class P, class Q>
struct Nested {
  P p;
  Q q;
  template <class R>
  constexpr auto& operator()(R& r) const {
    return (r.*p).*q;
  }
};

// The fewest bytes a field list takes on the wire.
template <class Fs>
struct MinSizeOf;
template <class... F>
struct MinSizeOf<std::tuple<F...>> {
  static constexpr size_t value = (size_t{0} + ... + F::kMinSize);
};
template <class R>
inline constexpr size_t kMinWireSize = MinSizeOf<std::remove_cvref_t<decltype(R::Fields())>>::value;

template <class R, class Fs>
void Encode(std::string& head, std::string& tail, const R& r, const Fs& fs);
template <class R, class Fs>
base::Error Decode(std::string_view& in, R& r, const Fs& fs);

// ---- Field kinds -------------------------------------------------------------

// A uint32.
template <class At>
struct U32Field {
  static constexpr size_t kMinSize = 4;
  At at;
  template <class R>
  void Put(std::string& out, const R& r) const {
    wire::AppendU32(out, at(r));
  }
  template <class R>
  base::Error Get(std::string_view& in, R& r) const {
    auto v = wire::ReadU32(in);
    if (!v) return v.error();
    at(r) = *v;
    return {};
  }
};

// A uint64, the high half first.
template <class At>
struct U64Field {
  static constexpr size_t kMinSize = 8;
  At at;
  template <class R>
  void Put(std::string& out, const R& r) const {
    wire::AppendU64(out, at(r));
  }
  template <class R>
  base::Error Get(std::string_view& in, R& r) const {
    auto v = wire::ReadU64(in);
    if (!v) return v.error();
    at(r) = *v;
    return {};
  }
};

// A counted string, copied out of the input.
template <class At>
struct StringField {
  static constexpr size_t kMinSize = 4;
  At at;
  template <class R>
  void Put(std::string& out, const R& r) const {
    wire::AppendString(out, at(r));
  }
  template <class R>
  base::Error Get(std::string_view& in, R& r) const {
    auto v = wire::ReadString(in);
    if (!v) return v.error();
    at(r) = std::move(*v);
    return {};
  }
};

// A counted string with a fixed value: written as given, read past without
// being compared.
struct NameField {
  static constexpr size_t kMinSize = 4;
  std::string_view name;
  template <class R>
  void Put(std::string& out, const R&) const {
    wire::AppendString(out, name);
  }
  template <class R>
  base::Error Get(std::string_view& in, R&) const {
    auto v = wire::ReadStringView(in);
    if (!v) return v.error();
    return {};
  }
};

// A uint32 count kept in its own member and that many bytes after it, which
// on reading refer into the input (no copy). Writing puts the count member
// and then the bytes as they are.
template <class Len, class Bytes>
struct DataField {
  static constexpr size_t kMinSize = 4;
  Len len;
  Bytes bytes;
  template <class R>
  void Put(std::string& out, const R& r) const {
    wire::AppendU32(out, len(r));
    out += bytes(r);
  }
  template <class R>
  base::Error Get(std::string_view& in, R& r) const {
    auto n = wire::ReadU32(in);
    if (!n) return n.error();
    len(r) = *n;
    if (in.size() < *n) return ErrPacketTooShort();
    bytes(r) = in.substr(0, *n);
    in.remove_prefix(*n);
    return {};
  }
};

// The attribute fields that an earlier flags field selects, decoded.
template <class Flags, class At>
struct AttrsField {
  static constexpr size_t kMinSize = 0;
  Flags flags;
  At at;
  template <class R>
  void Put(std::string& out, const R& r) const {
    MarshalFileStat(out, flags(r), at(r));
  }
  template <class R>
  base::Error Get(std::string_view& in, R& r) const {
    auto st = UnmarshalFileStat(flags(r), in);
    if (!st) return st.error();
    at(r) = std::move(*st);
    return {};
  }
};

// The attribute fields of a request as the rest of the body: kept raw on
// reading (decoded on demand), written from whichever form the value holds.
template <class Flags, class At>
struct RawAttrsField {
  static constexpr size_t kMinSize = 0;
  Flags flags;
  At at;
  template <class R>
  void Put(std::string& out, const R& r) const {
    MarshalAttrsValue(out, flags(r), at(r));
  }
  template <class R>
  base::Error Get(std::string_view& in, R& r) const {
    at(r) = std::string(in);
    in = {};
    return {};
  }
};

// The rest of the input kept as received; written as nothing.
template <class At>
struct KeptField {
  static constexpr size_t kMinSize = 0;
  At at;
  template <class R>
  void Put(std::string&, const R&) const {}
  template <class R>
  base::Error Get(std::string_view& in, R& r) const {
    at(r) = std::string(in);
    in = {};
    return {};
  }
};

// Bytes written as they are; never read.
template <class At>
struct PayloadField {
  static constexpr size_t kMinSize = 0;
  At at;
  template <class R>
  void Put(std::string& out, const R& r) const {
    out += at(r);
  }
  template <class R>
  base::Error Get(std::string_view&, R&) const {
    return {};
  }
};

// The uint32 count of a list whose records an Items field of the same member
// carries later. Reading it sizes the list, after checking that the rest of
// the input could hold that many records at their smallest.
template <class At, class E>
struct CountField {
  static constexpr size_t kMinSize = 4;
  static_assert(kMinWireSize<E> > 0, "a counted record takes at least one byte");
  At at;
  template <class R>
  void Put(std::string& out, const R& r) const {
    wire::AppendU32(out, static_cast<uint32_t>(at(r).size()));
  }
  template <class R>
  base::Error Get(std::string_view& in, R& r) const {
    auto n = wire::ReadU32(in);
    if (!n) return n.error();
    if (*n > in.size() / kMinWireSize<E>) return ErrPacketTooShort();
    at(r).resize(*n);
    return {};
  }
};

// The records of a list, each by its own field list; as many as the list
// holds (on reading, as its Count field set).
template <class At, class E>
struct ItemsField {
  static constexpr size_t kMinSize = 0;
  At at;
  template <class R>
  void Put(std::string& out, const R& r) const {
    for (const E& e : at(r)) Encode(out, out, e, E::Fields());
  }
  template <class R>
  base::Error Get(std::string_view& in, R& r) const {
    for (E& e : at(r)) {
      if (base::Error err = Decode(in, e, E::Fields())) return err;
    }
    return {};
  }
};

// Records by their own field list up to the end of the input.
template <class At, class E>
struct RepeatedField {
  static constexpr size_t kMinSize = 0;
  At at;
  template <class R>
  void Put(std::string& out, const R& r) const {
    for (const E& e : at(r)) Encode(out, out, e, E::Fields());
  }
  template <class R>
  base::Error Get(std::string_view& in, R& r) const {
    auto& list = at(r);
    list.clear();
    while (!in.empty()) {
      E e;
      if (base::Error err = Decode(in, e, E::Fields())) return err;
      list.push_back(std::move(e));
    }
    return {};
  }
};

// Where the second buffer of a two-part encoding begins.
struct Split {
  static constexpr size_t kMinSize = 0;
};

// ---- Making fields -----------------------------------------------------------

template <class R>
constexpr auto U32(uint32_t R::*p) {
  return U32Field<Member<decltype(p)>>{{p}};
}
template <class R, class S>
constexpr auto U32(S R::*p, uint32_t S::*q) {
  return U32Field<Nested<decltype(p), decltype(q)>>{{p, q}};
}
template <class R>
constexpr auto U64(uint64_t R::*p) {
  return U64Field<Member<decltype(p)>>{{p}};
}
template <class R>
constexpr auto String(std::string R::*p) {
  return StringField<Member<decltype(p)>>{{p}};
}
template <class R, class S>
constexpr auto String(S R::*p, std::string S::*q) {
  return StringField<Nested<decltype(p), decltype(q)>>{{p, q}};
}
constexpr NameField Name(std::string_view name) { return {name}; }
template <class R>
constexpr auto Data(uint32_t R::*len, std::string_view R::*bytes) {
  return DataField<Member<decltype(len)>, Member<decltype(bytes)>>{{len}, {bytes}};
}
template <class R>
constexpr auto Attrs(uint32_t R::*flags, FileStat R::*p) {
  return AttrsField<Member<decltype(flags)>, Member<decltype(p)>>{{flags}, {p}};
}
template <class R>
constexpr auto RawAttrs(uint32_t R::*flags, AttrsValue R::*p) {
  return RawAttrsField<Member<decltype(flags)>, Member<decltype(p)>>{{flags}, {p}};
}
template <class R>
constexpr auto Kept(std::string R::*p) {
  return KeptField<Member<decltype(p)>>{{p}};
}
template <class R>
constexpr auto Payload(std::string R::*p) {
  return PayloadField<Member<decltype(p)>>{{p}};
}
template <class R, class E>
constexpr auto Count(std::vector<E> R::*p) {
  return CountField<Member<decltype(p)>, E>{{p}};
}
template <class R, class E>
constexpr auto Items(std::vector<E> R::*p) {
  return ItemsField<Member<decltype(p)>, E>{{p}};
}
template <class R, class E>
constexpr auto Repeated(std::vector<E> R::*p) {
  return RepeatedField<Member<decltype(p)>, E>{{p}};
}

// ---- Encoding and decoding ---------------------------------------------------

// Appends r's fields: those before a Split to head, the others to tail (the
// same string for a one-part encoding).
template <class R, class Fs>
void Encode(std::string& head, std::string& tail, const R& r, const Fs& fs) {
  std::string* out = &head;
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& field) {
              if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, Split>) {
                out = &tail;
              } else {
                field.Put(*out, r);
              }
            }(f),
            ...);
      },
      fs);
}

// Reads r's fields from in, advancing it past what was read.
template <class R, class Fs>
base::Error Decode(std::string_view& in, R& r, const Fs& fs) {
  base::Error err;
  std::apply(
      [&](const auto&... f) {
        ([&](const auto& field) -> bool {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, Split>) {
            return true;
          } else {
            err = field.Get(in, r);
            return !err;
          }
        }(f) && ...);
      },
      fs);
  return err;
}

// A whole packet of r: four bytes of room for the length, the type byte and
// the fields.
template <class R, class Fs>
std::string Marshal(uint8_t type, const R& r, const Fs& fs) {
  std::string buf(4, '\0');
  wire::AppendU8(buf, type);
  Encode(buf, buf, r, fs);
  return buf;
}

}  // namespace tolv::sharing::sftp::fields
