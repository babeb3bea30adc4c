-- GPU busy time per rank: the summed time of its kernels, copies and sets.
SELECT r.rank, count(*) FILTER (WHERE d.type = 'kernel_event') AS kernels,
       sum(greatest(d.end_ns - d.start_ns, 0)) AS gpu_busy_ns
FROM device d JOIN ranks r USING (session_id)
GROUP BY r.rank
ORDER BY r.rank;
