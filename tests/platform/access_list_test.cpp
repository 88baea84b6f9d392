// Windows: the data directory and its secrets get an access list of their own, read back from the
// file system as any other program would see it.
#include "platform/access_list.h"

#include <aclapi.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <ios>
#include <ostream>
#include <string>
#include <vector>

#include "api/tls_cert.h"
#include "config/config.h"
#include "platform/platform.h"
#include "platform/utf16.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vrx::platform {
namespace {

using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdministrators = "S-1-5-32-544";

struct Entry {
  std::string sid;
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  bool operator==(const Entry&) const = default;
  friend void PrintTo(const Entry& e, std::ostream* os) {
    *os << "{" << e.sid << " type " << int{e.type} << std::hex << " flags 0x" << int{e.flags}
        << " mask 0x" << e.mask << std::dec << "}";
  }
};

struct AccessList {
  bool isProtected = false;
  std::vector<Entry> entries;
  bool operator==(const AccessList&) const = default;
  friend void PrintTo(const AccessList& l, std::ostream* os) {
    *os << (l.isProtected ? "protected [" : "not protected [");
    for (const Entry& e : l.entries) PrintTo(e, os);
    *os << "]";
  }
};

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (::ConvertSidToStringSidW(sid, &text) == 0) return "<unreadable SID>";
  const LocalMemory owned(text);
  return ToUTF8(text);
}

std::vector<Entry> entriesOf(PACL acl) {
  // No list at all would let everyone in: an entry that matches nothing expected.
  if (acl == nullptr) return {Entry{.sid = "<no access list>"}};
  std::vector<Entry> entries;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (::GetAce(acl, i, &ace) == 0) {
      ADD_FAILURE() << "GetAce " << i << ": error " << ::GetLastError();
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    Entry entry{.type = header->AceType, .flags = header->AceFlags};
    // Allowing and denying entries share one layout; other kinds keep an empty SID.
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      entry.mask = allowed->Mask;
      entry.sid = sidText(&allowed->SidStart);
    }
    entries.push_back(entry);
  }
  return entries;
}

AccessList readAccessList(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD error =
      ::GetNamedSecurityInfoW(ToUTF16(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &raw);
  if (error != ERROR_SUCCESS) {
    ADD_FAILURE() << "GetNamedSecurityInfoW " << path << ": error " << error;
    return {};
  }
  const LocalMemory descriptor(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(raw, &control, &revision) == 0) {
    ADD_FAILURE() << "GetSecurityDescriptorControl " << path << ": error " << ::GetLastError();
  }
  return {(control & SE_DACL_PROTECTED) != 0, entriesOf(dacl)};
}

// The user of this process, found here on its own rather than through the code under test.
std::string currentUser() {
  HANDLE raw = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw) == 0) return "<no token>";
  const UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  const LocalMemory user(::LocalAlloc(LMEM_FIXED, size));
  if (!user || ::GetTokenInformation(token.get(), TokenUser, user.get(), size, &size) == 0) {
    return "<no user>";
  }
  return sidText(static_cast<TOKEN_USER*>(user.get())->User.Sid);
}

// Wine keeps no security descriptor for a file: the list given at creation only becomes Unix
// permission bits, and when asked it makes a list up from those bits (SYSTEM with full control
// always, the owner with what the owner's bits allow, Everyone with what the others' bits allow;
// on a directory each entry marked OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, on a file none).
// So under wine the protected flag never shows, and the Administrators entry, which it folds into
// the group's bits, shows as no entry at all. What it does show still tells the private list from
// an inherited one: the user's full control and no entry for Everyone or anyone else.
bool underWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

enum class Kind { Directory, File };

// The private list's entries; `shownOnDisk` leaves out what the file system cannot show.
std::vector<Entry> privateEntries(Kind kind, bool shownOnDisk) {
  const BYTE flags = kind == Kind::Directory ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
  std::vector<Entry> entries{{currentUser(), ACCESS_ALLOWED_ACE_TYPE, flags, FILE_ALL_ACCESS},
                             {kSystem, ACCESS_ALLOWED_ACE_TYPE, flags, FILE_ALL_ACCESS}};
  if (!(shownOnDisk && underWine())) {
    entries.push_back({kAdministrators, ACCESS_ALLOWED_ACE_TYPE, flags, FILE_ALL_ACCESS});
  }
  return entries;
}

void expectPrivate(const std::string& path, Kind kind) {
  const AccessList list = readAccessList(path);
  if (!underWine()) {  // wine never shows the flag: see underWine
    EXPECT_TRUE(list.isProtected) << path;
  }
  EXPECT_THAT(list.entries, UnorderedElementsAreArray(privateEntries(kind, true))) << path;
}

// What the relay hands to CreateDirectoryW and CreateFileW, in full: wine takes all of it in
// memory, whatever it keeps on disk afterwards.
TEST(PlatformAccessListTest, TheDescriptorGivenAtCreationIsProtectedWithThreeEntries) {
  for (const Kind kind : {Kind::Directory, Kind::File}) {
    SCOPED_TRACE(kind == Kind::Directory ? "directory" : "file");
    PrivateAccess access(kind == Kind::Directory ? PrivateAccess::Target::Directory
                                                 : PrivateAccess::Target::File);
    ASSERT_EQ(access.Error(), 0U);
    ASSERT_NE(::IsValidSecurityDescriptor(access.Descriptor()), 0);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_NE(::GetSecurityDescriptorControl(access.Descriptor(), &control, &revision), 0);
    EXPECT_EQ(control & (SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_DEFAULTED),
              SE_DACL_PRESENT | SE_DACL_PROTECTED);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    ASSERT_NE(::GetSecurityDescriptorDacl(access.Descriptor(), &present, &acl, &defaulted), 0);
    EXPECT_TRUE(present);
    EXPECT_THAT(entriesOf(acl), ElementsAreArray(privateEntries(kind, false)));
    EXPECT_EQ(access.Attributes()->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_EQ(access.Attributes()->lpSecurityDescriptor, access.Descriptor());
    EXPECT_FALSE(access.Attributes()->bInheritHandle);
  }
}

struct DataDirCase {
  const char* name;
  const char* dataDir;            // as --data-dir gives it, under the test's directory ("" for
                                  // that directory itself); nullptr: the default under the home
  std::vector<const char*> made;  // what the relay must make, each with the private list
  friend void PrintTo(const DataDirCase& c, std::ostream* os) { *os << c.name; }
};

class PlatformDataDirAccessTest : public ::testing::TestWithParam<DataDirCase> {};

// The relay's own start-up steps: the data directory, the token, the certificate and its key.
TEST_P(PlatformDataDirAccessTest, TheRelaysDirectoriesAndSecretsArePrivate) {
  const DataDirCase& c = GetParam();
  const test::TempDir tmp;
  const test::ScopedEnv home(HomeVariable, tmp / "home");
  config::Config cfg = config::DefaultConfig();
  if (c.dataDir != nullptr) {
    config::UseDataDir(cfg, *c.dataDir == '\0' ? tmp.Path().string() : tmp / c.dataDir);
  }
  // The test's own directory, which the relay never makes, must keep its list; it must differ
  // from the private one, or keeping it would prove nothing.
  const std::string outside = tmp.Path().string();
  const AccessList before = readAccessList(outside);
  ASSERT_NE(before.entries, privateEntries(Kind::Directory, true));

  const auto dir = config::EnsureConfigDir(cfg);
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  const auto token = config::LoadAPIToken(cfg.TokenPath);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  const auto cert = api::ensureTLSCert(cfg.TLSCert, cfg.TLSKey);
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();

  for (const char* made : c.made) expectPrivate(tmp / made, Kind::Directory);
  // A file gets the list of its own, also in a directory the relay did not make.
  for (const std::string& secret : {cfg.TokenPath, cfg.TLSCert, cfg.TLSKey}) {
    expectPrivate(secret, Kind::File);
  }
  EXPECT_EQ(readAccessList(outside), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformDataDirAccessTest,
    ::testing::Values(
        // A parent made on the way gets the list too, as MkdirAll gives it 0700 on Linux.
        DataDirCase{"DefaultUnderAMissingHome", nullptr, {"home", "home\\.vrx-relay"}},
        DataDirCase{"GivenAndMissing", "srv\\relay", {"srv", "srv\\relay"}},
        // Left as it is, as Linux leaves an existing directory's mode.
        DataDirCase{"GivenAndExisting", "", {}}),
    [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace vrx::platform
