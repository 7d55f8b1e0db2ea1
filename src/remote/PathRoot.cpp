/*
 * Resolves folder paths the way the file system would and checks that remote clients keep channel
 * folders under the configured pathRoot. ResolvedFolder walks a path part by part from the working
 * folder. FolderInRoot compares two resolved results by prefix, and RemotePathAllowed reads the
 * root under the configuration lock and logs each refusal.
 */
#include "remote/PathRoot.h"

#include "config/Conf.h"
#include "platform/EventLog.h"
#include "remote/RemoteSession.h"

#include <filesystem>

namespace fs = std::filesystem;

std::string ResolvedFolder(const std::string& path)
{
    std::error_code ec;
    fs::path at = fs::current_path(ec);
    if (ec)
        return {};
    fs::path given(path);
    if (given.is_absolute())
        at = "/";
    // Parts below `at` that do not exist yet: a ".." among them goes back
    // up through them only.
    int missing = 0;
    for (const fs::path& part : given.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".")
            continue;
        // ".." on a missing part only undoes that part. On an existing folder it steps to the
        // parent of the canonical folder reached so far, so a link's target decides where ".."
        // leads. Example: with /a/link pointing at /x/y, "/a/link/.." gives /x.
        if (name == "..") {
            if (missing > 0)
                --missing;
            at = at.parent_path();
            continue;
        }
        at /= part;
        if (missing > 0) {
            ++missing;
            continue;
        }
        const fs::file_status status = fs::symlink_status(at, ec);
        // Any error other than not-found makes the result empty, which FolderInRoot treats as a
        // refusal.
        if (ec && status.type() != fs::file_type::not_found)
            return {};
        if (status.type() == fs::file_type::not_found) {
            ++missing;
            continue;
        }
        at = fs::canonical(at, ec); // follows a link wherever it leads
        if (ec)
            return {};
    }
    return at.string();
}

bool FolderInRoot(const std::string& path, const std::string& root)
{
    if (root.empty())
        return true;
    const std::string base = ResolvedFolder(root);
    const std::string folder = ResolvedFolder(path + "/");
    if (base.empty() || folder.empty())
        return false;
    // A root that resolves to "/" holds every resolvable folder.
    if (base == "/")
        return true;
    // The character after the prefix must be '/', so a root of /data does not admit /database.
    return folder == base || (folder.size() > base.size() && folder.compare(0, base.size(), base) == 0 &&
                              folder[base.size()] == '/');
}

bool RemotePathAllowed(const TRemoteSession& session, const std::string& path)
{
    TConf* conf = session.Control().Configuration();
    if (conf == nullptr)
        return false;
    std::string root;
    {
        TLockGuard guard(conf->confLock);
        root = conf->pathRoot;
    }
    if (FolderInRoot(path, root))
        return true;
    const std::string peer = session.PeerName();
    LogEvent(TLogLevel::Warning, "Remote control: folder \"" + path + "\" outside pathRoot \"" + root +
                                     "\" refused" + (peer.empty() ? std::string() : " from " + peer));
    return false;
}
