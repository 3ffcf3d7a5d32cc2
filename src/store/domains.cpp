// Per-domain Cloudflare tokens: one file DOMAIN.token in Dir/domains each.
// Tokens are secrets: no message here ever holds one.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "identity/identity.h"
#include "store/etcd_state.h"
#include "store/files.h"
#include "store/store.h"
#include "util/text.h"

namespace nodra {
namespace {

// Every token file ends in this; Domains strips it and lists only what remains when that is a
// valid name.
constexpr std::string_view kSuffix = ".token";

}  // namespace

std::string Store::domainDir() const { return Dir + "/domains"; }

// The token is trimmed first, so only whitespace inside it is rejected, and the name is cleaned
// before ValidName judges it. With etcd in use the token goes there and no file is touched.
Result<> Store::AddDomain(std::string_view domain, std::string_view token) const {
  const std::string clean = CleanName(domain);
  const std::string_view tok = trimSpace(token);
  if (!ValidName(clean)) {
    return fail(fmt::format("{} is not a domain, like example.org", quote(clean)));
  }
  if (tok.empty() || tok.find_first_of(" \t\r\n") != std::string_view::npos) {
    return fail("that is not a Cloudflare token");
  }
  if (Etcd) return Etcd->putDomain(clean, tok);
  const std::string dirPath = domainDir();
  if (auto made = store::makeDirs(dirPath); !made) return made;
  // The directory is opened without following a symlink, and everything
  // after works relative to it: its owner may have swapped it for a link.
  auto dir = store::openNoFollow(AT_FDCWD, dirPath, O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(dir.error());
  // When the root directory's owner can be found, the domains directory and the written file are
  // handed to it.
  auto owner = store::ownerForRoot(Dir);
  if (owner) store::giveOwner(dir->get(), *owner);
  // The file holds the token and one newline; TokenFor trims it again when reading.
  return store::replaceFile(dir->get(), dirPath, clean + std::string(kSuffix),
                            std::string(tok) + "\n", owner);
}

Result<std::vector<std::string>> Store::Domains() const {
  if (Etcd) return Etcd->domains();
  const std::string dirPath = domainDir();
  DIR* dir = ::opendir(dirPath.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return fail(Error::sys("open " + dirPath, errno));
  }
  std::vector<std::string> out;
  // readdir returns null both at the end and on an error, so errno is cleared first and read once
  // the loop ends, before closedir can change it.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.ends_with(kSuffix)) continue;
    name.remove_suffix(kSuffix.size());
    if (ValidName(name)) out.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(Error::sys("readdirent " + dirPath, err));
  std::sort(out.begin(), out.end());
  return out;
}

Result<> Store::RemoveDomain(std::string_view domain) const {
  const std::string clean = CleanName(domain);
  auto none = [&] { return fail(fmt::format("there is no token for {}", clean)); };
  // An invalid name and an absent file both give the same message.
  if (!ValidName(clean)) return none();
  if (Etcd) {
    auto deleted = Etcd->deleteDomain(clean);
    if (!deleted) return fail(deleted.error());
    if (!*deleted) return none();
    return {};
  }
  const std::string path = domainDir() + "/" + clean + std::string(kSuffix);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return none();
    return fail(Error::sys("remove " + path, errno));
  }
  return {};
}

DomainToken Store::TokenFor(std::string_view name) const {
  const std::string clean = CleanName(name);
  if (Etcd) {
    // The name and every domain above it, asked for at once.
    std::vector<std::string> candidates;
    // Each step drops the leftmost label: a.b.example.org gives a.b.example.org, b.example.org,
    // example.org, then org, stopping at the first invalid name. The break matters because on a
    // name without a dot find returns npos, npos + 1 wraps to 0, and substr(0) would repeat the
    // same name forever.
    for (std::string_view d = clean; ValidName(d); d = d.substr(d.find('.') + 1)) {
      candidates.emplace_back(d);
      if (d.find('.') == std::string_view::npos) break;
    }
    return Etcd->tokenOfLongest(candidates).value_or(DomainToken{});
  }
  auto domains = Domains();
  DomainToken best;
  if (!domains) return best;
  for (const std::string& d : *domains) {
    // A domain applies to itself and to names ending in a dot plus the domain: for example.org,
    // a.example.org applies but badexample.org does not, since the character before the match is
    // 'd'.
    const bool applies = clean == d || (clean.size() > d.size() && clean.ends_with(d) &&
                                        clean[clean.size() - d.size() - 1] == '.');
    // Only a longer matching domain replaces the best so far, so the longest match wins whatever
    // the list order; an unreadable file is skipped and the shorter match kept.
    if (!applies || d.size() <= best.Domain.size()) continue;
    auto text = store::readWhole(domainDir() + "/" + d + std::string(kSuffix));
    if (!text) continue;
    best = DomainToken{std::string(trimSpace(*text)), d};
  }
  return best;
}

}  // namespace nodra
