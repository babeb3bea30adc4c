-- The overlap share per rank: of the time its collective kernels ran, the
-- share during which another kernel (a computation) ran too. Lengths of
-- interval unions, then |comm and compute| = |comm| + |compute| - |either|.
WITH kernel AS (
  SELECT r.rank, d.start_ns AS s, d.end_ns AS e,
         regexp_matches(d.name, '^nccl(Dev)?Kernel_(AllReduce|AllGather|ReduceScatter|Broadcast|Reduce|SendRecv|AllToAll|Send|Recv)') AS comm
  FROM device d JOIN ranks r USING (session_id)
  WHERE d.type = 'kernel_event' AND d.start_ns > 0 AND d.end_ns >= d.start_ns
),
sets AS (
  SELECT rank, 'comm' AS what, s, e FROM kernel WHERE comm
  UNION ALL SELECT rank, 'compute', s, e FROM kernel WHERE NOT comm
  UNION ALL SELECT rank, 'either', s, e FROM kernel
),
reach AS (
  SELECT *, max(e) OVER (PARTITION BY rank, what ORDER BY s, e ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS reach
  FROM sets
),
islands AS (
  SELECT *, sum(CASE WHEN reach IS NULL OR s > reach THEN 1 ELSE 0 END)
              OVER (PARTITION BY rank, what ORDER BY s, e ROWS UNBOUNDED PRECEDING) AS island
  FROM reach
),
lengths AS (
  SELECT rank, what, sum(e - s) AS ns
  FROM (SELECT rank, what, island, min(s) AS s, max(e) AS e FROM islands GROUP BY rank, what, island)
  GROUP BY rank, what
)
SELECT rank,
       max(ns) FILTER (WHERE what = 'comm') AS communication_ns,
       coalesce(max(ns) FILTER (WHERE what = 'comm'), 0) + coalesce(max(ns) FILTER (WHERE what = 'compute'), 0)
         - max(ns) FILTER (WHERE what = 'either') AS overlapped_ns,
       (coalesce(max(ns) FILTER (WHERE what = 'comm'), 0) + coalesce(max(ns) FILTER (WHERE what = 'compute'), 0)
         - max(ns) FILTER (WHERE what = 'either')) / max(ns) FILTER (WHERE what = 'comm') AS overlap_share
FROM lengths
GROUP BY rank
ORDER BY rank;
