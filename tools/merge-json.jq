# merge-json.jq: several `brasquel --json` streams (one a machine, or one a part of a
# collection) as one: the schema's line once, every record in the streams' order, then
# one summary that adds theirs up. A stream that ends without its summary (a scan that
# did not finish) makes the whole incomplete. Constant memory, whatever the streams hold.
#
#   jq -n -c -f tools/merge-json.jq scans/*.jsonl > collection.jsonl
foreach (inputs, null) as $object (
  {checked: 0, contaminated: 0, complete: true, schemas: 0, summaries: 0, out: null};
  if $object == null then
    .out = {summary: {files_checked: .checked, files_contaminated: .contaminated,
                      complete: (.complete and .schemas == .summaries)}}
  elif $object.schema != null then
    .schemas += 1 | .out = (if .schemas == 1 then $object else null end)
  elif $object.summary != null then
    .summaries += 1
    | .checked += $object.summary.files_checked
    | .contaminated += $object.summary.files_contaminated
    | .complete = (.complete and $object.summary.complete)
    | .out = null
  else
    .out = $object
  end;
  .out | select(. != null))
