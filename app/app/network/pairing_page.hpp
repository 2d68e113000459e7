// The page a LAN browser sees before it is paired, and its script. Both are
// fixed texts; the page loads no other file, and the script fills and sends
// a code it finds in the address fragment ("#code=…" from the pairing link).
#pragma once

#include <string_view>

namespace torvi::network {

// Two constant texts and the content types that go with them, compiled into the program. The page
// loads `/pair.js` with `defer`, so the form is already parsed when the script looks its elements
// up by id. A typed code and one taken from the address go through the same submit handler, which
// posts it as JSON to `/api/pair`, then opens "/" or shows the failure in the alert line.
inline constexpr std::string_view pairing_page_type = "text/html; charset=utf-8";
inline constexpr std::string_view pairing_script_type = "application/javascript; charset=utf-8";

// The script finds `pair-form`, `code`, `pair-button` and `alert` by these ids, so a rename must
// be made in both texts. `minlength` matches the 12 characters of a code.
inline constexpr std::string_view pairing_page = R"HTML(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>设备配对 · Torvi</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0d1118;color:#eef2e6;font:16px/1.5 system-ui,sans-serif}
main{width:min(22rem,88vw)}
.brand{margin:0;color:#9fb39a;font-size:.9rem;letter-spacing:.08em}
h1{margin:.2rem 0 .6rem;font-size:1.6rem}
label{display:block;margin:1.2rem 0 .3rem}
input{box-sizing:border-box;width:100%;padding:.7rem;border:1px solid #3b4656;border-radius:.5rem;background:#161d27;color:inherit;font:1.2rem ui-monospace,monospace;letter-spacing:.1em}
button{margin-top:1rem;width:100%;padding:.75rem;border:0;border-radius:.5rem;background:#c8e26b;color:#0d1118;font-size:1rem;font-weight:600}
button:disabled{opacity:.6}
#alert{min-height:1.5em;color:#ff9c86}
</style>
<script src="/pair.js" defer></script>
</head>
<body>
<main>
<p class="brand">Torvi 砾溪</p>
<h1>设备配对</h1>
<p>在主机「设置 → 网络与配对」中生成配对码。</p>
<form id="pair-form">
<label for="code">配对码</label>
<input id="code" name="code" type="text" required minlength="12" autocomplete="off" autocapitalize="off" autocorrect="off" spellcheck="false">
<button id="pair-button" type="submit">连接此设备</button>
<p id="alert" role="alert"></p>
</form>
</main>
</body>
</html>
)HTML";

// The button stays disabled while a request runs, so one click sends one request; `failed` enables
// it again. The fragment is cleared before its code is tested, so even a malformed one leaves the
// address bar. `requestSubmit` raises the submit event, which `form.submit()` would not; the
// fallback event is cancelable so that `preventDefault` still works on it.
inline constexpr std::string_view pairing_script = R"JS("use strict";
(function () {
  var form = document.getElementById("pair-form");
  var field = document.getElementById("code");
  var button = document.getElementById("pair-button");
  var alertLine = document.getElementById("alert");
  function failed(text) {
    alertLine.textContent = text;
    button.disabled = false;
  }
  form.addEventListener("submit", function (event) {
    event.preventDefault();
    alertLine.textContent = "";
    button.disabled = true;
    fetch("/api/pair", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code: field.value.trim() })
    }).then(function (response) {
      if (response.ok) {
        window.location.replace("/");
      } else {
        failed("配对码不可用。请在主机生成新码，再试一次。");
      }
    }, function () {
      failed("无法连接主机，请检查网络。");
    });
  });
  var fragment = window.location.hash.slice(1);
  if (fragment) {
    var code = new URLSearchParams(fragment).get("code");
    history.replaceState(null, "", window.location.pathname);
    if (code && /^[0-9a-fA-F]{12}$/.test(code)) {
      field.value = code;
      if (form.requestSubmit) form.requestSubmit();
      else form.dispatchEvent(new Event("submit", { cancelable: true }));
    }
  }
})();
)JS";

}  // namespace torvi::network
