/*
 * Turns access tokens and kernel objects into SID text or an integrity level, and SDDL text into a
 * security descriptor. Token queries follow one pattern: ask with a guessed buffer, grow it to the
 * size the system reports, then read the structure in place. SIDs found this way point into that
 * buffer, so it has to live until they are converted. Text and descriptors that Windows allocates
 * go straight to an owner, which covers every later return.
 */
#include "platform/security_windows.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cwchar>
#include <vector>

#include "base/text.h"
#include "platform/security.h"

namespace tessary::platform {

namespace {

// The token's user SID: the TOKEN_USER the system fills in.
Expected<std::vector<unsigned char>> tokenUser(HANDLE token) {
  // Only a first guess: with 64-bit pointers, a SID of five sub-authorities needs 16 + 28 = 44
  // bytes and fits, while one of fifteen needs 84 and takes a second round.
  std::vector<unsigned char> buf(50);
  for (;;) {
    DWORD need = 0;
    if (::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &need)) return buf;
    DWORD err = ::GetLastError();
    // A size that would not grow the buffer ends the loop, which could otherwise repeat the same
    // call forever.
    if (err != ERROR_INSUFFICIENT_BUFFER || need <= buf.size()) return fail(Error::system(err));
    buf.resize(need);
  }
}

}  // namespace

Expected<std::string> currentUserSID() {
  // The current process's token, as its pseudo-handle.
  const HANDLE token = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4));
  auto buf = tokenUser(token);
  if (!buf) return fail(Error::wrap("current user", buf.error()));
  auto* user = reinterpret_cast<TOKEN_USER*>(buf->data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return std::string();
  UniqueLocal owned(text);
  // The bound cuts nothing: a SID has at most fifteen sub-authorities of ten digits each, so its
  // text stays below 200 characters.
  return fromWide(std::wstring_view(text, ::wcsnlen(text, 256)));
}

Expected<std::string> tokenUserSID(HANDLE token) {
  auto buf = tokenUser(token);
  if (!buf) return fail(buf.error());
  auto* user = reinterpret_cast<TOKEN_USER*>(buf->data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return fail(Error::system(::GetLastError()));
  UniqueLocal owned(text);
  return fromWide(std::wstring_view(text, ::wcsnlen(text, 256)));
}

Expected<UniqueLocal> ownerOnlySecurity(std::string_view sid) { return securityFromSddl(ownerOnlyDescriptor(sid)); }

Expected<DWORD> tokenIntegrity(HANDLE token) {
  std::vector<unsigned char> buf(64);
  for (;;) {
    DWORD need = 0;
    if (::GetTokenInformation(token, TokenIntegrityLevel, buf.data(), static_cast<DWORD>(buf.size()), &need)) break;
    DWORD err = ::GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER || need <= buf.size()) return fail(Error::system(err));
    buf.resize(need);
  }
  PSID label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buf.data())->Label.Sid;
  UCHAR n = label ? *::GetSidSubAuthorityCount(label) : 0;
  if (n == 0) return fail(Error::system(ERROR_INVALID_SID));
  // The level is the last sub-authority: S-1-16-8192 has one, so n is 1 and index 0 gives 8192,
  // medium. The zero check above keeps n - 1 from wrapping.
  return *::GetSidSubAuthority(label, n - 1);
}

std::string defaultOwnerSID() {
  const HANDLE token = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4));
  std::vector<unsigned char> buf(64);
  DWORD need = 0;
  if (!::GetTokenInformation(token, TokenOwner, buf.data(), static_cast<DWORD>(buf.size()), &need)) {
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || need <= buf.size()) return {};
    buf.resize(need);
    if (!::GetTokenInformation(token, TokenOwner, buf.data(), static_cast<DWORD>(buf.size()), &need)) return {};
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner, &text)) return {};
  UniqueLocal owned(text);
  return fromWide(std::wstring_view(text, ::wcsnlen(text, 256)));
}

std::string objectOwnerSID(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &sd) != ERROR_SUCCESS) {
    return {};
  }
  // The owner SID points into this descriptor, so it must outlive the conversion below.
  UniqueLocal ownedSd(sd);
  wchar_t* text = nullptr;
  if (!owner || !::ConvertSidToStringSidW(owner, &text)) return {};
  UniqueLocal ownedText(text);
  return fromWide(std::wstring_view(text, ::wcsnlen(text, 256)));
}

Expected<UniqueLocal> securityFromSddl(const std::string& sddl) {
  auto wide = toWide(sddl);
  void* sd = nullptr;
  if (!wide || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide->c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    // If widening failed, the system call was skipped and its last error would be stale.
    Error why = wide ? Error::system(::GetLastError()) : wide.error();
    return fail(Error::wrap("convert " + sddl, why));
  }
  return UniqueLocal(sd);
}

}  // namespace tessary::platform
