-- The straggler table. The k-th collective kernel of one name on every rank
-- is one call; a rank arrives when its kernel starts. At each call made by
-- every rank, the last rank imposed (its arrival - the second-last arrival)
-- of waiting on the others.
WITH collective AS (
  SELECT r.rank, d.name, d.start_ns + r.offset_ns AS arrival,
         row_number() OVER (PARTITION BY r.rank, d.name
                            ORDER BY CASE WHEN d.api_start_ns > 0 THEN d.api_start_ns ELSE d.start_ns END,
                                     d.start_ns) AS call
  FROM device d JOIN ranks r USING (session_id)
  WHERE d.type = 'kernel_event'
    AND regexp_matches(d.name, '^nccl(Dev)?Kernel_(AllReduce|AllGather|ReduceScatter|Broadcast|Reduce|SendRecv|AllToAll|Send|Recv)')
),
ordered AS (
  SELECT *, row_number() OVER (PARTITION BY name, call ORDER BY arrival DESC, rank) AS place,
         count(*) OVER (PARTITION BY name, call) AS ranks_in_call
  FROM collective
),
calls AS (
  SELECT name, call,
         max(rank) FILTER (WHERE place = 1) AS last_rank,
         max(arrival) FILTER (WHERE place = 1) - max(arrival) FILTER (WHERE place = 2) AS imposed_ns,
         max(arrival) - min(arrival) AS spread_ns
  FROM ordered
  WHERE ranks_in_call = (SELECT count(DISTINCT rank) FROM ranks)
  GROUP BY name, call
)
SELECT r.rank,
       count(c.call) FILTER (WHERE c.imposed_ns > 0) AS times_last,
       coalesce(sum(c.imposed_ns) FILTER (WHERE c.imposed_ns > 0), 0) AS imposed_wait_ns
FROM (SELECT DISTINCT rank FROM ranks) r LEFT JOIN calls c ON c.last_rank = r.rank
GROUP BY r.rank
ORDER BY imposed_wait_ns DESC, r.rank;
