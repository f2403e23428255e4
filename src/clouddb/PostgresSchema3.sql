-- Schema version 3 of the PostgreSQL cloud server, run by the preparation (brimwald
-- --cloud-prepare-server) as one transaction on top of version 2.
--
-- * Rows are keyed by the OID of the account's login role instead of its name: a role
--   dropped and made again under the same name is a new role with a new, empty account.
-- * The functions are the only wall between the accounts. They run as the schema's owner,
--   whom row-level security does not restrict, and each keeps to the rows of the session's
--   login role (session_user, which no member can change: SET ROLE changes current_user
--   only). The tables hold no row-level security, so that nothing claims a second wall.
-- * Each account has a quota of records and of asset bytes (brimwald.settings, one row for
--   every account); a write past it fails with SQLSTATE BWQ01 and changes nothing. An upload
--   is charged to the account row once per write (or at its commit), never per chunk, so that
--   uploads of one account running side by side do not wait for each other on that row.
-- * Chunks that no record took up within a day (an upload whose write never committed) are
--   removed by the writes' own housekeeping, at most once an hour per account and a bounded
--   number of assets at a time.
-- * A write no longer notifies inside its transaction; the installation notifies after its
--   commit, so that a notification that cannot go out never fails a write.

-- Rows of a role that no longer exists have no key in the new layout: the administrator
-- decides what becomes of them before the upgrade goes on.
DO $$
DECLARE
  missing text;
BEGIN
  SELECT string_agg(DISTINCT quote_literal(o.owner::text), ', ') INTO missing
  FROM (SELECT owner FROM brimwald.accounts UNION SELECT owner FROM brimwald.zones
        UNION SELECT owner FROM brimwald.records UNION SELECT owner FROM brimwald.asset_chunks
        UNION SELECT owner FROM brimwald.subscriptions) o
  WHERE NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles r WHERE r.rolname = o.owner);
  IF missing IS NOT NULL THEN
    RAISE EXCEPTION 'The tables hold rows of roles that no longer exist (%). Remove them (DELETE FROM brimwald.accounts, brimwald.zones, brimwald.records, brimwald.asset_chunks and brimwald.subscriptions WHERE owner = ''<name>'') or create the roles again, then prepare again.', missing;
  END IF;
END $$;

DROP POLICY own_rows ON brimwald.accounts;
DROP POLICY own_rows ON brimwald.zones;
DROP POLICY own_rows ON brimwald.records;
DROP POLICY own_rows ON brimwald.asset_chunks;
DROP POLICY own_rows ON brimwald.subscriptions;
ALTER TABLE brimwald.accounts DISABLE ROW LEVEL SECURITY;
ALTER TABLE brimwald.zones DISABLE ROW LEVEL SECURITY;
ALTER TABLE brimwald.records DISABLE ROW LEVEL SECURITY;
ALTER TABLE brimwald.asset_chunks DISABLE ROW LEVEL SECURITY;
ALTER TABLE brimwald.subscriptions DISABLE ROW LEVEL SECURITY;

-- The key of the calling session's account.
CREATE FUNCTION brimwald.session_role() RETURNS oid LANGUAGE sql STABLE
AS $fn$ SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname = session_user $fn$;

CREATE FUNCTION brimwald.upgrade_role_oid(p_name name) RETURNS oid LANGUAGE sql STABLE
AS $fn$ SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname = p_name $fn$;
ALTER TABLE brimwald.accounts ALTER COLUMN owner DROP DEFAULT,
  ALTER COLUMN owner TYPE oid USING brimwald.upgrade_role_oid(owner);
ALTER TABLE brimwald.zones ALTER COLUMN owner DROP DEFAULT,
  ALTER COLUMN owner TYPE oid USING brimwald.upgrade_role_oid(owner);
ALTER TABLE brimwald.records ALTER COLUMN owner DROP DEFAULT,
  ALTER COLUMN owner TYPE oid USING brimwald.upgrade_role_oid(owner);
ALTER TABLE brimwald.asset_chunks ALTER COLUMN owner DROP DEFAULT,
  ALTER COLUMN owner TYPE oid USING brimwald.upgrade_role_oid(owner);
ALTER TABLE brimwald.subscriptions ALTER COLUMN owner DROP DEFAULT,
  ALTER COLUMN owner TYPE oid USING brimwald.upgrade_role_oid(owner);
DROP FUNCTION brimwald.upgrade_role_oid(name);

-- What each account uses, kept up to date by the writing functions under the account row's
-- lock, and when its housekeeping last ran.
ALTER TABLE brimwald.accounts ADD COLUMN record_count bigint NOT NULL DEFAULT 0,
  ADD COLUMN asset_bytes bigint NOT NULL DEFAULT 0,
  ADD COLUMN housekept timestamptz NOT NULL DEFAULT now();
UPDATE brimwald.accounts a SET
  record_count = (SELECT count(*) FROM brimwald.records r WHERE r.owner = a.owner),
  asset_bytes = (SELECT coalesce(sum(octet_length(c.data)), 0) FROM brimwald.asset_chunks c WHERE c.owner = a.owner);

-- The quota of every account. The administrator changes it with one statement, e.g.
--   UPDATE brimwald.settings SET max_records = 1000000, max_asset_bytes = 50 * 1024^3;
CREATE TABLE brimwald.settings(
  single boolean PRIMARY KEY DEFAULT true CHECK (single),
  max_records bigint NOT NULL,
  max_asset_bytes bigint NOT NULL);
INSERT INTO brimwald.settings(max_records, max_asset_bytes) VALUES (500000, 20 * 1024::bigint * 1024 * 1024);

-- Assets uploaded that no record has taken up yet, and since when; their bytes, and whether
-- the account's asset_bytes count them already (an upload's bytes are charged by the write
-- that takes them up, or at the latest when its transaction commits).
CREATE TABLE brimwald.pending_assets(
  owner oid NOT NULL,
  asset text NOT NULL,
  since timestamptz NOT NULL,
  bytes bigint NOT NULL DEFAULT 0,
  charged boolean NOT NULL DEFAULT true,
  PRIMARY KEY(owner, asset));
CREATE INDEX pending_assets_by_age ON brimwald.pending_assets(owner, since);
INSERT INTO brimwald.pending_assets(owner, asset, since, bytes, charged)
SELECT x.owner, x.asset, now(),
  (SELECT sum(octet_length(c.data)) FROM brimwald.asset_chunks c WHERE c.owner = x.owner AND c.asset = x.asset), true
FROM (
  SELECT c.owner, c.asset FROM brimwald.asset_chunks c
  EXCEPT
  SELECT r.owner, unnest(string_to_array(r.assets, ',')) FROM brimwald.records r WHERE r.assets <> '') x;

-- Refuses (BWQ01) an account that would hold more records or asset bytes than its quota; a
-- null is not looked at, so that a write is refused only for what it adds.
CREATE FUNCTION brimwald.refuse_past_quota(p_records bigint, p_bytes bigint) RETURNS void
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  quota brimwald.settings;
BEGIN
  SELECT * INTO quota FROM brimwald.settings;
  IF p_records > quota.max_records THEN
    RAISE EXCEPTION USING ERRCODE = 'BWQ01',
      MESSAGE = format('The account would hold %s records; its quota is %s.', p_records, quota.max_records);
  END IF;
  IF p_bytes > quota.max_asset_bytes THEN
    RAISE EXCEPTION USING ERRCODE = 'BWQ01',
      MESSAGE = format('The account''s assets would take %s bytes; its quota is %s.', p_bytes, quota.max_asset_bytes);
  END IF;
END $fn$;

-- Adds p_records new records and the bytes of the uploads not charged yet to the account's
-- counters, in one update of its row (none when there is nothing to add), and refuses what
-- goes past the quota.
CREATE FUNCTION brimwald.charge_account(p_owner oid, p_records bigint) RETURNS void
LANGUAGE plpgsql VOLATILE SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  fresh bigint;
  held_records bigint;
  held_bytes bigint;
BEGIN
  WITH newly AS (
    UPDATE brimwald.pending_assets p SET charged = true WHERE p.owner = p_owner AND NOT p.charged
    RETURNING p.bytes)
  SELECT coalesce(sum(n.bytes), 0) INTO fresh FROM newly n;
  IF p_records = 0 AND fresh = 0 THEN
    RETURN;
  END IF;
  UPDATE brimwald.accounts a SET record_count = a.record_count + p_records, asset_bytes = a.asset_bytes + fresh
  WHERE a.owner = p_owner RETURNING a.record_count, a.asset_bytes INTO held_records, held_bytes;
  PERFORM brimwald.refuse_past_quota(CASE WHEN p_records > 0 THEN held_records END,
    CASE WHEN fresh > 0 THEN held_bytes END);
END $fn$;

-- A write's records take up the assets they name: the write's new records and its uploads
-- are charged to the account (refused past its quota) and the assets are no longer pending.
CREATE FUNCTION brimwald.take_up_assets(p_owner oid, p_records bigint, p_assets text[]) RETURNS void
LANGUAGE plpgsql VOLATILE SET search_path = pg_catalog, pg_temp AS $fn$
BEGIN
  PERFORM brimwald.charge_account(p_owner, p_records);
  DELETE FROM brimwald.pending_assets p WHERE p.owner = p_owner AND p.asset IN
    (SELECT unnest(string_to_array(x, ',')) FROM unnest(p_assets) AS x WHERE x <> '');
END $fn$;

-- Uploads that no write took up (a chunk put on its own, or a write that failed for a record
-- but committed) are charged when their transaction commits.
CREATE FUNCTION brimwald.charge_uploads() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
BEGIN
  -- Most uploads were taken up (and charged) by their write before it committed.
  IF EXISTS (SELECT 1 FROM brimwald.pending_assets p WHERE p.owner = NEW.owner AND p.asset = NEW.asset AND NOT p.charged) THEN
    PERFORM brimwald.charge_account(NEW.owner, 0);
  END IF;
  RETURN NULL;
END $fn$;
CREATE CONSTRAINT TRIGGER uploads_charged AFTER INSERT OR UPDATE OF charged ON brimwald.pending_assets
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW WHEN (NOT NEW.charged) EXECUTE FUNCTION brimwald.charge_uploads();

-- Removes the chunks of assets that stayed unused for a day: at most 100 assets, at most
-- once an hour per account. Runs as part of a write, under the account row's lock.
CREATE FUNCTION brimwald.keep_house(p_owner oid) RETURNS void LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  freed bigint;
  uncharged bigint;
BEGIN
  UPDATE brimwald.accounts SET housekept = now()
  WHERE owner = p_owner AND housekept < now() - interval '1 hour';
  IF NOT FOUND THEN
    RETURN;
  END IF;
  WITH stale AS (
    DELETE FROM brimwald.pending_assets p WHERE p.owner = p_owner AND p.asset IN (
      SELECT q.asset FROM brimwald.pending_assets q
      WHERE q.owner = p_owner AND q.since < now() - interval '1 day' ORDER BY q.since LIMIT 100)
    RETURNING p.asset, CASE WHEN p.charged THEN 0 ELSE p.bytes END AS uncharged),
  gone AS (
    DELETE FROM brimwald.asset_chunks c WHERE c.owner = p_owner AND c.asset IN (SELECT s.asset FROM stale s)
    RETURNING octet_length(c.data) AS bytes)
  SELECT (SELECT coalesce(sum(g.bytes), 0) FROM gone g), (SELECT coalesce(sum(s.uncharged), 0) FROM stale s)
  INTO freed, uncharged;
  freed := freed - uncharged;
  IF freed > 0 THEN
    UPDATE brimwald.accounts SET asset_bytes = greatest(asset_bytes - freed, 0) WHERE owner = p_owner;
  END IF;
END $fn$;

-- ---- the account ----

CREATE OR REPLACE FUNCTION brimwald.account()
RETURNS TABLE(incarnation text, user_record text, key_salt bytea, key_iterations integer, verifier bytea)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
  SELECT a.incarnation, a.user_record, a.key_salt, a.key_iterations, a.verifier FROM brimwald.accounts a
  WHERE a.owner = brimwald.session_role()
$fn$;

CREATE OR REPLACE FUNCTION brimwald.create_account(p_incarnation text, p_user_record text, p_salt bytea,
  p_iterations integer, p_verifier bytea, p_zone text, p_zone_incarnation text, p_now bigint)
RETURNS void LANGUAGE sql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
  INSERT INTO brimwald.accounts(owner, incarnation, user_record, key_salt, key_iterations, verifier)
  VALUES(brimwald.session_role(), $1, $2, $3, $4, $5) ON CONFLICT (owner) DO NOTHING;
  INSERT INTO brimwald.zones(owner, name, incarnation, change_seq, deleted, modified)
  VALUES(brimwald.session_role(), $6, $7, 0, false, $8) ON CONFLICT (owner, name) DO NOTHING;
$fn$;

CREATE OR REPLACE FUNCTION brimwald.counter() RETURNS TABLE(seq bigint, purged_through bigint)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
  SELECT a.seq, a.purged_through FROM brimwald.accounts a WHERE a.owner = brimwald.session_role()
$fn$;

-- Serialises the account's writers until the caller's transaction ends.
CREATE OR REPLACE FUNCTION brimwald.lock_counter() RETURNS TABLE(seq bigint, purged_through bigint)
LANGUAGE sql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
  SELECT a.seq, a.purged_through FROM brimwald.accounts a WHERE a.owner = brimwald.session_role() FOR UPDATE
$fn$;

-- Ends a write: the zones' and the account's change numbers, and the housekeeping.
DROP FUNCTION brimwald.commit_changes(text[], bigint, bigint, text);
CREATE FUNCTION brimwald.commit_changes(p_zones text[], p_seq bigint, p_now bigint)
RETURNS void LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  me oid := brimwald.session_role();
BEGIN
  UPDATE brimwald.zones SET change_seq = p_seq, modified = p_now WHERE owner = me AND name = ANY(p_zones);
  UPDATE brimwald.accounts SET seq = p_seq WHERE owner = me;
  PERFORM brimwald.keep_house(me);
END $fn$;

-- ---- zones ----

CREATE OR REPLACE FUNCTION brimwald.live_zone(p_zone text) RETURNS TABLE(incarnation text)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
  SELECT z.incarnation FROM brimwald.zones z WHERE z.owner = brimwald.session_role() AND z.name = $1 AND NOT z.deleted
$fn$;

CREATE OR REPLACE FUNCTION brimwald.live_zones() RETURNS TABLE(name text)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
  SELECT z.name FROM brimwald.zones z WHERE z.owner = brimwald.session_role() AND NOT z.deleted
$fn$;

CREATE OR REPLACE FUNCTION brimwald.changed_zones(p_after bigint, p_through bigint)
RETURNS TABLE(name text, deleted boolean, change_seq bigint)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
  SELECT z.name, z.deleted, z.change_seq FROM brimwald.zones z WHERE z.owner = brimwald.session_role()
  AND z.change_seq > $1 AND z.change_seq <= $2 ORDER BY z.change_seq, z.name
$fn$;

CREATE OR REPLACE FUNCTION brimwald.save_zone(p_zone text, p_incarnation text, p_seq bigint, p_now bigint)
RETURNS void LANGUAGE sql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
  INSERT INTO brimwald.zones(owner, name, incarnation, change_seq, deleted, modified)
  VALUES(brimwald.session_role(), $1, $2, $3, false, $4) ON CONFLICT (owner, name) DO UPDATE SET
  incarnation = EXCLUDED.incarnation, change_seq = EXCLUDED.change_seq, deleted = false, modified = EXCLUDED.modified
$fn$;

CREATE OR REPLACE FUNCTION brimwald.delete_zone(p_zone text, p_seq bigint, p_now bigint)
RETURNS void LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  me oid := brimwald.session_role();
  freed bigint;
  dropped bigint;
BEGIN
  WITH gone AS (
    DELETE FROM brimwald.asset_chunks c WHERE c.owner = me AND c.asset IN
      (SELECT unnest(string_to_array(r.assets, ',')) FROM brimwald.records r WHERE r.owner = me AND r.zone = p_zone)
    RETURNING octet_length(c.data) AS bytes)
  SELECT coalesce(sum(g.bytes), 0) INTO freed FROM gone g;
  DELETE FROM brimwald.records WHERE owner = me AND zone = p_zone;
  GET DIAGNOSTICS dropped = ROW_COUNT;
  UPDATE brimwald.zones SET deleted = true, change_seq = p_seq, modified = p_now WHERE owner = me AND name = p_zone;
  UPDATE brimwald.accounts SET record_count = greatest(record_count - dropped, 0),
    asset_bytes = greatest(asset_bytes - freed, 0) WHERE owner = me;
END $fn$;

-- ---- records ----
-- The statements that read records or chunks by name or by number are planned with the
-- arguments at hand each time (EXECUTE), as a statement of the client's own would be: a plan
-- made once without them may walk a whole zone (or every chunk) where an index leads there.

-- A page of changes holds at most p_rows records and stops before the fields would pass
-- p_bytes (it always holds the first one), so that no statement runs long.
CREATE OR REPLACE FUNCTION brimwald.zone_changes(p_zone text, p_after bigint, p_through bigint, p_rows integer,
  p_bytes bigint)
RETURNS TABLE(name text, type text, tag text, created bigint, modified bigint, seq bigint, deleted boolean, fields bytea)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
BEGIN
  RETURN QUERY EXECUTE
    'SELECT x.name, x.type, x.tag, x.created, x.modified, x.seq, x.deleted, x.fields FROM (SELECT r.*,'
    ' sum(coalesce(octet_length(r.fields), 0)) OVER (ORDER BY r.seq) - coalesce(octet_length(r.fields), 0) AS before'
    ' FROM (SELECT * FROM brimwald.records WHERE owner = $6 AND zone = $1 AND seq > $2 AND seq <= $3'
    ' ORDER BY seq LIMIT $4) r) x WHERE x.before < $5 ORDER BY x.seq'
    USING p_zone, p_after, p_through, p_rows, p_bytes, brimwald.session_role();
END $fn$;

CREATE OR REPLACE FUNCTION brimwald.live_record(p_zone text, p_name text)
RETURNS TABLE(type text, tag text, created bigint, modified bigint, fields bytea)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
BEGIN
  RETURN QUERY EXECUTE
    'SELECT r.type, r.tag, r.created, r.modified, r.fields FROM brimwald.records r'
    ' WHERE r.owner = $3 AND r.zone = $1 AND r.name = $2 AND NOT r.deleted'
    USING p_zone, p_name, brimwald.session_role();
END $fn$;

CREATE OR REPLACE FUNCTION brimwald.records_named(p_zones text[], p_names text[])
RETURNS TABLE(zone text, name text, deleted boolean, type text, tag text, created bigint, modified bigint,
  fields bytea, assets text)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
BEGIN
  RETURN QUERY EXECUTE
    'SELECT r.zone, r.name, r.deleted, r.type, r.tag, r.created, r.modified, r.fields, r.assets'
    ' FROM unnest($1, $2) AS x(z, n) CROSS JOIN LATERAL'
    ' (SELECT * FROM brimwald.records WHERE owner = $3 AND zone = x.z AND name = x.n) AS r'
    USING p_zones, p_names, brimwald.session_role();
END $fn$;

-- New rows count against the account's quota of records; the assets they name are taken up.
CREATE OR REPLACE FUNCTION brimwald.insert_records(p_zones text[], p_names text[], p_types text[], p_tags text[],
  p_created bigint[], p_modified bigint[], p_seqs bigint[], p_fields bytea[], p_assets text[])
RETURNS void LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  me oid := brimwald.session_role();
BEGIN
  INSERT INTO brimwald.records(owner, zone, name, type, tag, created, modified, seq, deleted, fields, assets)
  SELECT me, z, n, t, g, c, m, s, false, f, a
  FROM unnest(p_zones, p_names, p_types, p_tags, p_created, p_modified, p_seqs, p_fields, p_assets)
    AS x(z, n, t, g, c, m, s, f, a);
  PERFORM brimwald.take_up_assets(me, coalesce(cardinality(p_names), 0), p_assets);
END $fn$;

CREATE OR REPLACE FUNCTION brimwald.update_records(p_zones text[], p_names text[], p_types text[], p_tags text[],
  p_created bigint[], p_modified bigint[], p_seqs bigint[], p_fields bytea[], p_assets text[])
RETURNS void LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  me oid := brimwald.session_role();
BEGIN
  EXECUTE
    'UPDATE brimwald.records AS r SET type = x.t, tag = x.g, created = x.c, modified = x.m, seq = x.s,'
    ' deleted = false, fields = x.f, assets = x.a'
    ' FROM unnest($1, $2, $3, $4, $5, $6, $7, $8, $9) AS x(z, n, t, g, c, m, s, f, a)'
    ' WHERE r.owner = $10 AND r.zone = x.z AND r.name = x.n'
    USING p_zones, p_names, p_types, p_tags, p_created, p_modified, p_seqs, p_fields, p_assets, me;
  PERFORM brimwald.take_up_assets(me, 0, p_assets);
END $fn$;

-- Deletions leave tombstones.
CREATE OR REPLACE FUNCTION brimwald.delete_records(p_zones text[], p_names text[], p_tags text[], p_seqs bigint[],
  p_now bigint)
RETURNS void LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
BEGIN
  EXECUTE
    'UPDATE brimwald.records AS r SET tag = x.g, modified = $5, seq = x.s, deleted = true, fields = NULL,'
    ' assets = '''' FROM unnest($1, $2, $3, $4) AS x(z, n, g, s)'
    ' WHERE r.owner = $6 AND r.zone = x.z AND r.name = x.n'
    USING p_zones, p_names, p_tags, p_seqs, p_now, brimwald.session_role();
END $fn$;

CREATE OR REPLACE FUNCTION brimwald.newest_tombstone(p_before bigint) RETURNS bigint
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
  SELECT greatest(
    (SELECT max(r.seq) FROM brimwald.records r WHERE r.owner = brimwald.session_role() AND r.deleted AND r.modified < $1),
    (SELECT max(z.change_seq) FROM brimwald.zones z WHERE z.owner = brimwald.session_role() AND z.deleted
     AND z.modified < $1))
$fn$;

CREATE OR REPLACE FUNCTION brimwald.purge_tombstones(p_through bigint)
RETURNS void LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  me oid := brimwald.session_role();
  dropped bigint;
BEGIN
  DELETE FROM brimwald.records WHERE owner = me AND deleted AND seq <= p_through;
  GET DIAGNOSTICS dropped = ROW_COUNT;
  DELETE FROM brimwald.zones WHERE owner = me AND deleted AND change_seq <= p_through;
  UPDATE brimwald.accounts SET purged_through = p_through, record_count = greatest(record_count - dropped, 0)
  WHERE owner = me;
END $fn$;

-- ---- assets ----

-- A read stops before its chunks would pass p_bytes (it always holds the first).
CREATE OR REPLACE FUNCTION brimwald.asset_chunks(p_assets text[], p_after_asset text, p_after_n integer,
  p_bytes bigint)
RETURNS TABLE(asset text, n integer, data bytea)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
BEGIN
  RETURN QUERY EXECUTE
    'SELECT x.asset, x.n, x.data FROM (SELECT c.asset, c.n, c.data,'
    ' sum(octet_length(c.data)) OVER (ORDER BY c.asset, c.n) - octet_length(c.data) AS before'
    ' FROM brimwald.asset_chunks c WHERE c.owner = $5 AND c.asset = ANY($1)'
    ' AND (c.asset, c.n) > ($2, $3)) x WHERE x.before < $4 ORDER BY x.asset, x.n'
    USING p_assets, p_after_asset, p_after_n, p_bytes, brimwald.session_role();
END $fn$;

-- A chunk counts against the account's quota of asset bytes; its asset is pending until a
-- record takes it up. The account row is only read here (the bytes are charged once per
-- write): the account's counters plus the uploads not charged yet must leave room for it.
CREATE OR REPLACE FUNCTION brimwald.put_asset_chunk(p_asset text, p_n integer, p_data bytea)
RETURNS void LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  me oid := brimwald.session_role();
  used bigint;
BEGIN
  SELECT a.asset_bytes INTO used FROM brimwald.accounts a WHERE a.owner = me;
  IF NOT FOUND THEN
    RAISE EXCEPTION USING ERRCODE = '42501', MESSAGE = 'This role has no Brimwald account.';
  END IF;
  PERFORM brimwald.refuse_past_quota(NULL::bigint, used + octet_length(p_data) +
    (SELECT coalesce(sum(p.bytes), 0)::bigint FROM brimwald.pending_assets p WHERE p.owner = me AND NOT p.charged));
  INSERT INTO brimwald.asset_chunks(owner, asset, n, data) VALUES(me, p_asset, p_n, p_data);
  INSERT INTO brimwald.pending_assets AS p(owner, asset, since, bytes, charged)
  VALUES(me, p_asset, now(), octet_length(p_data), false)
  ON CONFLICT (owner, asset) DO UPDATE
  SET bytes = CASE WHEN p.charged THEN EXCLUDED.bytes ELSE p.bytes + EXCLUDED.bytes END, charged = false;
END $fn$;

CREATE OR REPLACE FUNCTION brimwald.drop_assets(p_assets text[])
RETURNS void LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  me oid := brimwald.session_role();
  freed bigint;
  uncharged bigint;
BEGIN
  WITH gone AS (
    DELETE FROM brimwald.asset_chunks c WHERE c.owner = me AND c.asset = ANY(p_assets)
    RETURNING octet_length(c.data) AS bytes)
  SELECT coalesce(sum(g.bytes), 0) INTO freed FROM gone g;
  WITH left_pending AS (
    DELETE FROM brimwald.pending_assets p WHERE p.owner = me AND p.asset = ANY(p_assets)
    RETURNING CASE WHEN p.charged THEN 0 ELSE p.bytes END AS bytes)
  SELECT coalesce(sum(l.bytes), 0) INTO uncharged FROM left_pending l;
  freed := freed - uncharged;
  IF freed > 0 THEN
    UPDATE brimwald.accounts SET asset_bytes = greatest(asset_bytes - freed, 0) WHERE owner = me;
  END IF;
END $fn$;

-- ---- subscriptions ----

CREATE OR REPLACE FUNCTION brimwald.subscriptions() RETURNS TABLE(id text, info bytea)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
  SELECT s.id, s.info FROM brimwald.subscriptions s WHERE s.owner = brimwald.session_role() ORDER BY s.id
$fn$;

CREATE OR REPLACE FUNCTION brimwald.save_subscription(p_id text, p_info bytea)
RETURNS void LANGUAGE sql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
  INSERT INTO brimwald.subscriptions(owner, id, info) VALUES(brimwald.session_role(), $1, $2)
  ON CONFLICT (owner, id) DO UPDATE SET info = EXCLUDED.info
$fn$;

CREATE OR REPLACE FUNCTION brimwald.delete_subscription(p_id text)
RETURNS void LANGUAGE sql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
  DELETE FROM brimwald.subscriptions WHERE owner = brimwald.session_role() AND id = $1
$fn$;

-- Only the group's members may call the functions; the tables are the functions' alone.
REVOKE ALL ON ALL FUNCTIONS IN SCHEMA brimwald FROM PUBLIC;
GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA brimwald TO brimwald_users;
REVOKE EXECUTE ON FUNCTION brimwald.keep_house(oid), brimwald.refuse_past_quota(bigint, bigint),
  brimwald.charge_account(oid, bigint), brimwald.take_up_assets(oid, bigint, text[]), brimwald.charge_uploads()
  FROM brimwald_users;
REVOKE ALL ON brimwald.settings, brimwald.pending_assets FROM brimwald_users, PUBLIC;
