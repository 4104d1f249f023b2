-- batched
-- Runs no longer store a row for a record that did not change: its run row
-- counts it. The noop rows finished runs stored before (succeeded or skipped;
-- a failed noop is still stored) go, a bounded batch per transaction, so that
-- a large database is never locked for long. Rows of runs still pending or
-- running are left alone.
DELETE FROM reconcile_actions WHERE rowid IN (
    SELECT a.rowid FROM reconcile_actions AS a
    JOIN reconcile_runs AS r ON r.id = a.run_id
    WHERE a.action = 'noop' AND a.result <> 'failed'
      AND r.status NOT IN ('pending', 'running')
    LIMIT 5000);
