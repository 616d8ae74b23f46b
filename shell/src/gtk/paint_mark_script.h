// The paint mark of test builds, shared with the benchmark's reference
// window: a user script for the top document that posts an origin to a
// script message handler two animation frames of the window after a document
// of that origin loaded, the top document's own or one of its frames'.
//
// Frames are marked from the top document because WebKit runs animation
// frames of a cross-origin frame the user has not interacted with at half
// the window's rate: a mark taken inside such a frame measures that cadence
// rather than the window's paint. Inject at document start, top frame only.
#pragma once

#include <string>
#include <string_view>

namespace tolv::shell::gtk {

inline std::string PaintMarkScript(std::string_view handler) {
  std::string s =
      "(function(){"
      "function mark(origin){requestAnimationFrame(function(){requestAnimationFrame(function(){"
      "try{window.webkit.messageHandlers.";
  s += handler;
  s += ".postMessage(origin);}catch(e){}});});}"
      // A frame's load event passes the top document (not its window) in
      // the capture phase.
      "document.addEventListener('load',function(e){var t=e.target;"
      "if(t&&t.tagName==='IFRAME'&&t.src){try{mark(new URL(t.src,location.href).origin);}"
      "catch(x){}}},true);"
      "if(document.readyState==='complete'){mark(location.origin);}else{"
      "addEventListener('load',function(){mark(location.origin);},{once:true});}"
      "})();";
  return s;
}

}  // namespace tolv::shell::gtk
