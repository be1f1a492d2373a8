// Redaction of secret members in a loaded JSON document, before it is printed.
#ifndef ORVANE_MASKING_MASKING_H_
#define ORVANE_MASKING_MASKING_H_

#include <cstddef>
#include <cstdint>

#include <jansson.h>

// One redaction rule.
//
// `path` names the member to mask as object keys joined by "/", such as
// "Sources/*/SRTP/SRTPKey". A segment whose first character is '*' is a
// wildcard: it stands for every member of an object, or every element of an
// array, whose value is an object. Any other segment is an object key,
// compared byte for byte; an empty segment is the empty key. A path must have
// at least one segment and must not end in a wildcard; a rule that breaks
// either limit changes nothing.
//
// `replacement` is stored in place of the member, or, when null, the member
// is removed.
struct mask_rule {
  const char* path;
  const char* replacement;
};

// Applies rules[0] to rules[count - 1] to `document`, in order, each on the
// result of the one before. A null document or rule array, or a count below
// 1, changes nothing; so does a rule whose path is null. Borrows `document`
// and `rules`; the caller keeps both.
//
// A member that a rule reaches ends up holding the replacement, or is gone:
// when memory runs short and the replacement cannot be stored, the member is
// removed rather than left with its old value. Returns how many members were
// removed so, which is 0 unless memory ran short.
size_t apply_mask_rules(json_t* document, const mask_rule* rules,
                        int32_t count);

// Follows the null-terminated `segments` from `node` and overwrites (or,
// with a null `replacement`, removes) the member that they name, as described
// for mask_rule. Literal segments never index into arrays. Borrows `node`,
// which is changed in place, and `segments`. A null node or segment list, or
// an empty list, changes nothing. Returns, as apply_mask_rules does, how many
// members were removed because their replacement could not be stored.
size_t mask_path(json_t* node, char** segments, const char* replacement);

#endif  // ORVANE_MASKING_MASKING_H_
