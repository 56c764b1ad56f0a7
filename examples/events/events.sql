-- The event log table that jx_input_events.so forwards, and a few events
-- to try it on:
--   sqlite3 /tmp/events.db < examples/events/events.sql
CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY, time INTEGER, source TEXT, message TEXT);
INSERT INTO events(time, source, message) VALUES
  (1700000000, 'net0', 'link up'),
  (1700000005, 'disk', 'sda1 is 80% full'),
  (1700000010, 'net1', 'link down'),
  (1700000020, 'wifi', 'client joined');
