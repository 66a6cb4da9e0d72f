// Reading a bucket file of the changelist cache (changelist_cache.h) fast.
//
// A listing of the whole cache reads every bucket, and the general JSON
// decoder (a document tree, then the records) is most of its time. Buckets
// are written by fetch changelists in one exact compact form:
//
//   {"meta":{"timestamp":"<text>","ttl":<n>,"ttw":<n>},"data":[<entry>,...]}
//   <entry> {"change":<n>,"exchanges":[],"changelist":{"change":"..",
//            "changeType":"..","client":"..","desc":"..","oldChange":"..",
//            "path":"..","status":"..","time":"..","user":".."},
//            "files":[{"action":"..",["clientFile":"..",]"depotFile":"..",
//                      "rev":"..",["type":"..",]},...]}
//
// with no white space, strings holding valid UTF-8 and only the short
// escapes (\" \\ \/ \b \f \n \r \t). The quick reader takes exactly that form
// and decodes it straight into the records; on anything else (another key
// order, white space, a \u escape, a number that is not a plain integer) it
// declines and the general decoder reads the file, so the records read are
// the same either way, and so is the verdict on a file that cannot be
// decoded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/changelist_cache.h"
#include "core/builtins/error.h"
#include "core/repo/repository.h"
#include "interop/tavix/records.h"

namespace cmd {

// The entries of a bucket file's text in the exact form above, and the text
// of its meta object (for the general decoder to check); false, with the
// entries unspecified, for anything else.
bool DecodeClBucketQuickly(std::string_view text, std::vector<tavix::CmdGetChangelist>& entries,
                           std::string_view& meta);
// The same into records kept from an earlier bucket: the bucket's entries
// are the first `count`, written over the old ones, which keep their memory
// for the new texts; records past `count` are left for the next bucket.
bool DecodeClBucketQuickly(std::string_view text, std::vector<tavix::CmdGetChangelist>& entries, size_t& count,
                           std::string_view& meta);

// Reads cache/<name>: quickly when it has the exact form, else through the
// general cache reader. A missing or undecodable bucket is a not-exist error.
builtins::Result<std::vector<tavix::CmdGetChangelist>> ReadClBucket(const repo::Repository& repository,
                                                                    const std::string& name);
// The same into buffers kept from one bucket to the next (a long listing's).
builtins::Error ReadClBucketInto(const repo::Repository& repository, const std::string& name,
                                 ClBucketBuffers& buffers);

}  // namespace cmd
