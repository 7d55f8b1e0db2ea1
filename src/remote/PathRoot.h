// Keeping the folders that remote clients give inside the folder the
// operator allows ("remoteCtl"/"pathRoot").
#pragma once

#include <string>

class TRemoteSession;

// The folder `path` names as the file system would find it from the working
// folder: each existing part with its symbolic links followed, ".." taken
// from the folder reached so far (as the kernel does, not by cutting text),
// and the parts that do not exist yet as the folders that would be made.
// Empty when it cannot be told (a link that leads nowhere or in a loop, or
// a part that is there but cannot be looked at).
std::string ResolvedFolder(const std::string& path);

// Whether a channel folder `path` (the recorder writes into path + "/")
// lies in `root` or is `root` itself, both resolved as above. An empty root
// allows any folder.
bool FolderInRoot(const std::string& path, const std::string& root);

// Whether the session may point a channel at `path`: the configuration's
// pathRoot, read under its lock, allows it. A refusal is written to the
// event log with the peer.
bool RemotePathAllowed(const TRemoteSession& session, const std::string& path);
