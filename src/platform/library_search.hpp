#pragma once
// Where a program loads libraries from when it names one without a path.

namespace qv::platform {

// Windows: from now on only the program's own folder, the system folder and folders added on purpose;
// never the working folder or PATH, where a file planted by another user would run inside this process.
// Called first thing by both programs. Nothing elsewhere, where programs load no library by name.
void restrict_library_search();

}  // namespace qv::platform
