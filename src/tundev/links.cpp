/*
 * Lists, deletes and re-aliases network interfaces through libnl's rtnetlink API. Each call opens
 * its own NETLINK_ROUTE socket through Connect. The unique_ptr deleters free the socket, the link
 * cache and the link objects on every return path. NlError turns libnl error codes into
 * base::Error values, prefixed with the step that failed.
 */
#include "tundev/links.h"

#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>

#include <memory>

#include "base/format.h"

namespace tundev::links {

namespace {

struct SockDeleter {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheDeleter {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
struct LinkDeleter {
  void operator()(rtnl_link* l) const { rtnl_link_put(l); }
};
using Sock = std::unique_ptr<nl_sock, SockDeleter>;
using LinkPtr = std::unique_ptr<rtnl_link, LinkDeleter>;

base::Error NlError(const char* what, int err) { return base::Errorf("%s: %s", what, nl_geterror(err)); }

base::Result<Sock> Connect() {
  Sock s(nl_socket_alloc());
  if (!s) return base::errors::New("netlink: out of memory");
  if (int err = nl_connect(s.get(), NETLINK_ROUTE); err < 0) return NlError("netlink connect", err);
  return s;
}

}  // namespace

base::Result<std::vector<Link>> List() {
  auto sock = Connect();
  if (!sock) return sock.error();
  nl_cache* raw = nullptr;
  // AF_UNSPEC fetches the links of every address family; the cache owns the objects iterated below
  // and frees them when the unique_ptr goes.
  if (int err = rtnl_link_alloc_cache(sock->get(), AF_UNSPEC, &raw); err < 0) return NlError("list interfaces", err);
  std::unique_ptr<nl_cache, CacheDeleter> cache(raw);
  std::vector<Link> out;
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
    // Every object of a cache filled by rtnl_link_alloc_cache is a link, which makes this cast
    // valid.
    auto* l = reinterpret_cast<rtnl_link*>(o);
    Link link;
    link.index = static_cast<uint32_t>(rtnl_link_get_ifindex(l));
    // A null string leaves its field empty instead of constructing a std::string from null.
    if (const char* n = rtnl_link_get_name(l)) link.name = n;
    if (const char* a = rtnl_link_get_ifalias(l)) link.alias = a;
    if (const char* k = rtnl_link_get_type(l)) link.kind = k;
    out.push_back(std::move(link));
  }
  return out;
}

base::Error Delete(uint32_t ifindex) {
  auto sock = Connect();
  if (!sock) return sock.error();
  // The link object only carries the index, which is all the kernel needs to pick the interface to
  // delete.
  LinkPtr l(rtnl_link_alloc());
  rtnl_link_set_ifindex(l.get(), static_cast<int>(ifindex));
  if (int err = rtnl_link_delete(sock->get(), l.get()); err < 0) return NlError("delete interface", err);
  return {};
}

base::Error SetAlias(uint32_t ifindex, const std::string& alias) {
  auto sock = Connect();
  if (!sock) return sock.error();
  LinkPtr orig(rtnl_link_alloc());
  LinkPtr change(rtnl_link_alloc());
  // orig selects the interface by index while change carries only the new alias, so
  // rtnl_link_change alters just that attribute.
  rtnl_link_set_ifindex(orig.get(), static_cast<int>(ifindex));
  rtnl_link_set_ifalias(change.get(), alias.c_str());
  if (int err = rtnl_link_change(sock->get(), orig.get(), change.get(), 0); err < 0) return NlError("set interface alias", err);
  return {};
}

}  // namespace tundev::links
