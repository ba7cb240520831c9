#pragma once

#include <string>

namespace qv::platform {

// The operating system's own text for an error code of its native kind (a Win32 or Winsock error on
// Windows, an errno value elsewhere), in the user's language, as UTF-8 and without the line break that
// Windows ends it with. Windows texts come from the wide-character API: the ANSI one gives them in the
// system's code page ("conexão" in Windows-1252 on a pt-BR system), which is not valid UTF-8.
std::string system_error_text(int code);

}  // namespace qv::platform
