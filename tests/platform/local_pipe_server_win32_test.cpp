#include "platform/local_pipe_server.hpp"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>

namespace qv::platform {
namespace {

// Interactive users may read and write but not put up an instance of the pipe's name: creating an
// instance needs FILE_CREATE_PIPE_INSTANCE, the same bit as FILE_APPEND_DATA, which generic write holds.
TEST(PipeAccessList, InteractiveUsersGetReadAndWriteDataButNoInstanceCreation) {
  static_assert(FILE_CREATE_PIPE_INSTANCE == FILE_APPEND_DATA);
  constexpr DWORD interactive = 0x12019b;
  EXPECT_EQ(interactive, (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~static_cast<DWORD>(FILE_APPEND_DATA));
  EXPECT_EQ(interactive & (GENERIC_READ | FILE_WRITE_DATA), static_cast<DWORD>(FILE_WRITE_DATA));
  EXPECT_EQ(interactive & FILE_CREATE_PIPE_INSTANCE, 0u);

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurityDescriptor, SDDL_REVISION_1,
                                                                     &descriptor, nullptr))
      << ::GetLastError();
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr);
  ACL_SIZE_INFORMATION size{};
  ASSERT_TRUE(::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation));
  EXPECT_EQ(size.AceCount, 4u);  // system, administrators, interactive users, owner; nobody else
  bool interactive_found = false;
  for (DWORD index = 0; index < size.AceCount; ++index) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, index, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID interactive_sid = nullptr;
    ASSERT_TRUE(::AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &interactive_sid));
    if (::EqualSid(&ace->SidStart, interactive_sid)) {
      interactive_found = true;
      EXPECT_EQ(ace->Mask, interactive);
    } else {
      EXPECT_EQ(ace->Mask, static_cast<DWORD>(GENERIC_ALL));  // may create the next instances
    }
    ::FreeSid(interactive_sid);
  }
  EXPECT_TRUE(interactive_found);
  ::LocalFree(descriptor);
}

}  // namespace
}  // namespace qv::platform
