// Text made safe inside HTML element content and attribute values.
#pragma once

#include <string>
#include <string_view>

namespace pb::http {

// `text` with & < > " ' replaced by &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(std::string_view text);

}  // namespace pb::http
