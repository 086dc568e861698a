// Reads an HdrHistogram interval log with hdr-histogram-js and prints what it found as one
// JSON object: the untagged intervals (start and end in ms, count) and the percentiles of
// their sum. Usage: node read_hdr_log.js LOG
"use strict";
const fs = require("fs");
const hdr = require("hdr-histogram-js");

const content = fs.readFileSync(process.argv[2], "utf8");
const reader = new hdr.HistogramLogReader(content);
const total = hdr.build({ bitBucketSize: 64, numberOfSignificantValueDigits: 3,
                          highestTrackableValue: 3600 * 1000 * 1000 });
const intervals = [];
for (let h = reader.nextIntervalHistogram(); h !== null; h = reader.nextIntervalHistogram()) {
  if (h.tag !== undefined && h.tag !== "NO TAG" && h.tag !== "") continue;
  intervals.push({ start_ms: h.startTimeStampMsec, end_ms: h.endTimeStampMsec,
                   count: h.totalCount });
  total.add(h);
}
const at = (p) => total.getValueAtPercentile(p);
console.log(JSON.stringify({
  intervals,
  count: total.totalCount,
  p0: at(0), p50: at(50), p90: at(90), p99: at(99), p999: at(99.9), p100: at(100),
}));
