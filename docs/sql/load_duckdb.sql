-- DuckDB: the recordings of a folder (here logs/) as three views. Every
-- later query reads only these, so for Spark or ClickHouse only this file
-- changes (see README.md).
CREATE VIEW device AS
SELECT * FROM read_json('logs/*.device.*.log', format = 'newline_delimited', ignore_errors = true,
  columns = {type: 'VARCHAR', session_id: 'VARCHAR', name: 'VARCHAR', stream_id: 'VARCHAR',
             start_ns: 'BIGINT', end_ns: 'BIGINT', api_start_ns: 'BIGINT'})
WHERE type IN ('kernel_event', 'memcpy_event', 'memset_event');

CREATE VIEW run_info AS
SELECT * FROM read_json('logs/*.system.*.log', format = 'newline_delimited', ignore_errors = true,
  columns = {type: 'VARCHAR', session_id: 'VARCHAR', rank: 'BIGINT', world_size: 'BIGINT', host: 'VARCHAR',
             realtime_ns: 'BIGINT', steady_ns: 'BIGINT'})
WHERE type = 'run_info';

-- Each session's rank and the nanoseconds that put its times on its host's
-- clock: the ranks of a host are moved onto the wall clock of its lowest
-- rank through their readings of the wall and the monotonic clock.
CREATE VIEW ranks AS
SELECT session_id, rank, host,
       (steady_ns - realtime_ns)
         - first_value(steady_ns - realtime_ns) OVER (PARTITION BY host ORDER BY rank, realtime_ns) AS offset_ns
FROM (SELECT DISTINCT ON (session_id) * FROM run_info ORDER BY session_id, realtime_ns);
