#include "internal/tools/hosttools/bridge_frames.h"

#include "internal/tools/hosttools/api.h"

namespace tolv::tools::hosttools {

constexpr auto JsonFields(const BridgePluginSpec*) {
  using json::Field;
  using json::OmitEmpty;
  using S = BridgePluginSpec;
  return json::Fields(Field("name", &S::name), Field("display_name", &S::display_name, OmitEmpty),
                      Field("tools", &S::tools));
}

constexpr auto JsonFields(const BridgeFrame*) {
  using json::Field;
  using json::OmitEmpty;
  using F = BridgeFrame;
  return json::Fields(Field("type", &F::type), Field("id", &F::id, OmitEmpty),
                      Field("plugins", &F::plugins, OmitEmpty), Field("accepted", &F::accepted, OmitEmpty),
                      Field("skipped", &F::skipped, OmitEmpty), Field("tool", &F::tool, OmitEmpty),
                      Field("arguments", &F::arguments, OmitEmpty), Field("result", &F::result, OmitEmpty),
                      Field("error", &F::error, OmitEmpty));
}

base::Result<std::string> EncodeBridgeFrame(const BridgeFrame& f, const base::Error& too_large) {
  auto line = json::Encode(f);
  if (!line) return base::Fail(line.error());
  if (line->size() > kMaxBridgeFrame) return base::Fail(too_large);
  line->push_back('\n');
  return line;
}

base::Result<BridgeFrame> DecodeBridgeFrame(std::string_view line) {
  BridgeFrame f;
  if (base::Error err = json::DecodeLenient(line, f)) return base::Fail(err);
  return f;
}

BridgeFrameReader::BridgeFrameReader(web::Conn& conn)
    : lines_(conn, kBridgeReadStart, kMaxBridgeFrame, base::Error::New("bridge frame exceeds size limit")) {}

base::Result<std::optional<BridgeFrame>> BridgeFrameReader::Next() {
  auto line = lines_.Next();
  if (!line) return base::Fail(line.error());
  if (!*line) return std::optional<BridgeFrame>();
  auto f = DecodeBridgeFrame(**line);
  if (!f) return base::Fail(f.error());
  return std::optional<BridgeFrame>(std::move(*f));
}

base::Error BridgeFrameWriter::Send(const BridgeFrame& f, const std::function<bool()>& closed) {
  auto line = EncodeBridgeFrame(f, too_large_);
  if (!line) return line.error();
  std::lock_guard lock(write_mu_);
  if (closed && closed()) return base::ErrClosed();
  auto n = conn_.Write(*line);
  return n ? base::Error() : n.error();
}

}  // namespace tolv::tools::hosttools
