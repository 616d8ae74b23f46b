// The JSON request and reply helpers of the workbench routes: those of
// internal/webjson, named in the workbench's namespace.
#pragma once

#include "internal/webjson/webjson.h"

namespace tolv::workbench {

namespace detail {
using webjson::detail::AnswerDecodeError;
using webjson::detail::AnswerTrailingValue;
using webjson::detail::ReadJSONBody;
using webjson::detail::WriteJSONReply;
}  // namespace detail

using webjson::JSONKind;
using webjson::JSONKindName;
using webjson::JSONReply;
using webjson::JSONRequestError;
using webjson::kDefaultBodyLimit;
using webjson::QuoteJSONField;
using webjson::ReadJSON;
using webjson::RequestError;

}  // namespace tolv::workbench
