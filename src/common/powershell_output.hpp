#pragma once
// Windows PowerShell writes redirected output in the console's OEM code page (850 on a pt-BR PC), not in
// UTF-8, so a name such as "Conexão Local* 10" would come back garbled. A script whose output is read
// starts with this statement, so everything it prints is UTF-8, without a byte-order mark.

#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view kPowerShellUtf8Output =
    "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; ";

inline std::string with_utf8_output(std::string_view script) {
  std::string text(kPowerShellUtf8Output);
  text.append(script);
  return text;
}

}  // namespace qv
