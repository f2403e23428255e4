-- Schema version 4 of the PostgreSQL cloud server, run by the preparation (brimwald
-- --cloud-prepare-server) as one transaction on top of version 3. Nothing here rewrites a
-- table: the new columns have no default, and only the accounts table is updated.
--
-- * An account is no longer its role's OID. Each has a key of its own (`owner` in every table;
--   an account of version 3 keeps the OID its role had as its key, a new one takes the next
--   number of brimwald.account_keys) and records the OID and the name of its role (role_oid,
--   role_name). Only a session whose login role has both reaches the account. A dump restored
--   into another cluster gives the roles new OIDs, and a role dropped and made again has a new
--   one: either way the account is reachable by nobody, and no new account is made for a role
--   it names, until the administrator links it to the role of its name again
--   (brimwald.relink_account, which the preparation offers) or removes it
--   (brimwald.remove_account).
-- * The quota counts every row and byte an account stores: record_count holds its records,
--   zones and subscriptions, asset_bytes the bytes of their names, tags and sealed fields
--   besides its assets' chunks. Without a settings row every write that adds is refused.
-- * An account uploads one asset at a time: the first chunk of a transaction locks the
--   account's row of brimwald.upload_turns (never the account row, which the account's other
--   writes need) until the transaction ends, and each chunk is checked against everything the
--   account holds, the uploads not charged yet included.

ALTER TABLE brimwald.accounts ADD COLUMN role_oid oid, ADD COLUMN role_name name;
UPDATE brimwald.accounts a SET role_oid = r.oid, role_name = r.rolname
FROM pg_catalog.pg_roles r WHERE r.oid = a.owner;
CREATE UNIQUE INDEX accounts_by_role ON brimwald.accounts(role_oid);
CREATE INDEX accounts_by_role_name ON brimwald.accounts(role_name);

-- Keys of new accounts, above every key in use.
CREATE SEQUENCE brimwald.account_keys AS bigint MINVALUE 16384 MAXVALUE 4294967295;
SELECT pg_catalog.setval('brimwald.account_keys', greatest(16384,
  (SELECT max(o)::bigint FROM (SELECT max(owner) AS o FROM brimwald.accounts UNION ALL
   SELECT max(owner) FROM brimwald.zones UNION ALL SELECT max(owner) FROM brimwald.records UNION ALL
   SELECT max(owner) FROM brimwald.asset_chunks UNION ALL SELECT max(owner) FROM brimwald.subscriptions) k)));

-- The key of the calling session's account: the account whose role has the session's login
-- role's OID and name. Nothing when there is none, or when it no longer matches.
CREATE OR REPLACE FUNCTION brimwald.session_role() RETURNS oid LANGUAGE sql STABLE
AS $fn$
  SELECT a.owner FROM brimwald.accounts a JOIN pg_catalog.pg_roles r ON r.oid = a.role_oid
  WHERE r.rolname = session_user AND a.role_name = session_user
$fn$;

-- ---- what an account holds ----

-- The bytes a row stores, as the quota counts them.
CREATE FUNCTION brimwald.record_bytes(r brimwald.records) RETURNS bigint LANGUAGE sql IMMUTABLE
AS $fn$
  SELECT coalesce(octet_length(r.fields), 0)::bigint + octet_length(r.zone) + octet_length(r.name)
    + octet_length(r.type) + octet_length(r.tag) + octet_length(r.assets)
$fn$;
CREATE FUNCTION brimwald.zone_bytes(z brimwald.zones) RETURNS bigint LANGUAGE sql IMMUTABLE
AS $fn$ SELECT octet_length(z.name)::bigint + octet_length(z.incarnation) $fn$;
CREATE FUNCTION brimwald.subscription_bytes(s brimwald.subscriptions) RETURNS bigint LANGUAGE sql IMMUTABLE
AS $fn$ SELECT octet_length(s.id)::bigint + octet_length(s.info) $fn$;

UPDATE brimwald.accounts a SET
  record_count = a.record_count
    + (SELECT count(*) FROM brimwald.zones z WHERE z.owner = a.owner)
    + (SELECT count(*) FROM brimwald.subscriptions s WHERE s.owner = a.owner),
  asset_bytes = a.asset_bytes
    + (SELECT coalesce(sum(brimwald.record_bytes(r)), 0) FROM brimwald.records r WHERE r.owner = a.owner)
    + (SELECT coalesce(sum(brimwald.zone_bytes(z)), 0) FROM brimwald.zones z WHERE z.owner = a.owner)
    + (SELECT coalesce(sum(brimwald.subscription_bytes(s)), 0) FROM brimwald.subscriptions s WHERE s.owner = a.owner);

-- One row per account, locked by the account's upload in progress.
CREATE TABLE brimwald.upload_turns(owner oid PRIMARY KEY);
INSERT INTO brimwald.upload_turns(owner) SELECT owner FROM brimwald.accounts;

-- Refuses (BWQ01) an account that would hold more rows or bytes than its quota, and every
-- write that adds anything while the settings row is missing; a null is not looked at, so
-- that a write is refused only for what it adds.
CREATE OR REPLACE FUNCTION brimwald.refuse_past_quota(p_records bigint, p_bytes bigint) RETURNS void
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  quota brimwald.settings;
BEGIN
  SELECT * INTO quota FROM brimwald.settings;
  IF NOT FOUND THEN
    RAISE EXCEPTION USING ERRCODE = 'BWQ01',
      MESSAGE = 'The server has no quota settings (brimwald.settings holds no row); nothing is stored until its administrator sets them.';
  END IF;
  IF p_records > quota.max_records THEN
    RAISE EXCEPTION USING ERRCODE = 'BWQ01',
      MESSAGE = format('The account would hold %s records, zones and subscriptions; its quota is %s.', p_records, quota.max_records);
  END IF;
  IF p_bytes > quota.max_asset_bytes THEN
    RAISE EXCEPTION USING ERRCODE = 'BWQ01',
      MESSAGE = format('The account would take %s bytes; its quota is %s.', p_bytes, quota.max_asset_bytes);
  END IF;
END $fn$;

-- Changes the account's counters by what a write added or removed, without looking at the
-- quota (a write that frees room is never refused).
CREATE FUNCTION brimwald.adjust_usage(p_owner oid, p_rows bigint, p_bytes bigint) RETURNS void
LANGUAGE sql VOLATILE SET search_path = pg_catalog, pg_temp AS $fn$
  UPDATE brimwald.accounts a SET record_count = greatest(a.record_count + p_rows, 0),
    asset_bytes = greatest(a.asset_bytes + p_bytes, 0)
  WHERE a.owner = p_owner AND (p_rows <> 0 OR p_bytes <> 0)
$fn$;

-- Adds p_rows new rows, p_bytes and the bytes of the uploads not charged yet to the account's
-- counters, in one update of its row (none when there is nothing to add), and refuses what
-- goes past the quota.
DROP FUNCTION brimwald.take_up_assets(oid, bigint, text[]);
DROP FUNCTION brimwald.charge_account(oid, bigint);
CREATE FUNCTION brimwald.charge_account(p_owner oid, p_rows bigint, p_bytes bigint) RETURNS void
LANGUAGE plpgsql VOLATILE SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  fresh bigint;
  held_rows bigint;
  held_bytes bigint;
BEGIN
  WITH newly AS (
    UPDATE brimwald.pending_assets p SET charged = true WHERE p.owner = p_owner AND NOT p.charged
    RETURNING p.bytes)
  SELECT coalesce(sum(n.bytes), 0) INTO fresh FROM newly n;
  IF p_rows = 0 AND p_bytes + fresh = 0 THEN
    RETURN;
  END IF;
  UPDATE brimwald.accounts a SET record_count = greatest(a.record_count + p_rows, 0),
    asset_bytes = greatest(a.asset_bytes + p_bytes + fresh, 0)
  WHERE a.owner = p_owner RETURNING a.record_count, a.asset_bytes INTO held_rows, held_bytes;
  PERFORM brimwald.refuse_past_quota(CASE WHEN p_rows > 0 THEN held_rows END,
    CASE WHEN p_bytes + fresh > 0 THEN held_bytes END);
END $fn$;

-- A write's records take up the assets they name: the write's new rows and bytes and its
-- uploads are charged to the account (refused past its quota) and the assets are no longer
-- pending.
CREATE FUNCTION brimwald.take_up_assets(p_owner oid, p_rows bigint, p_bytes bigint, p_assets text[]) RETURNS void
LANGUAGE plpgsql VOLATILE SET search_path = pg_catalog, pg_temp AS $fn$
BEGIN
  PERFORM brimwald.charge_account(p_owner, p_rows, p_bytes);
  DELETE FROM brimwald.pending_assets p WHERE p.owner = p_owner AND p.asset IN
    (SELECT unnest(string_to_array(x, ',')) FROM unnest(p_assets) AS x WHERE x <> '');
END $fn$;

CREATE OR REPLACE FUNCTION brimwald.charge_uploads() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
BEGIN
  -- Most uploads were taken up (and charged) by their write before it committed.
  IF EXISTS (SELECT 1 FROM brimwald.pending_assets p WHERE p.owner = NEW.owner AND p.asset = NEW.asset AND NOT p.charged) THEN
    PERFORM brimwald.charge_account(NEW.owner, 0, 0);
  END IF;
  RETURN NULL;
END $fn$;

-- ---- the account ----

-- Whether an account names the session's role, or holds its OID, without being that role's
-- account (after a restore into another cluster, or a role renamed, or dropped and made
-- again): then the role gets no account until the administrator links or removes that one.
CREATE FUNCTION brimwald.account_waits() RETURNS boolean LANGUAGE sql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp AS $fn$
  SELECT brimwald.session_role() IS NULL AND EXISTS (SELECT 1 FROM brimwald.accounts a
    WHERE a.role_name = session_user OR a.role_oid = (SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname = session_user))
$fn$;

-- Makes the session's account on first use. A role that an account names, or whose OID an
-- account holds, without being that account's role (after a restore into another cluster, or
-- a role renamed, or dropped and made again) gets no account of its own beside it: BWA01
-- until the administrator links or removes the old one.
CREATE OR REPLACE FUNCTION brimwald.create_account(p_incarnation text, p_user_record text, p_salt bytea,
  p_iterations integer, p_verifier bytea, p_zone text, p_zone_incarnation text, p_now bigint)
RETURNS void LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  me oid;
BEGIN
  IF brimwald.session_role() IS NULL THEN
    IF brimwald.account_waits() THEN
      RAISE EXCEPTION USING ERRCODE = 'BWA01',
        MESSAGE = 'The server holds an account for this role''s name or number that no longer matches the role (after a move of the server, or a role renamed or made again). Nobody can use it until the server''s administrator runs brimwald --cloud-prepare-server and links it to this role, or removes it.';
    END IF;
    INSERT INTO brimwald.accounts(owner, role_oid, role_name, incarnation, user_record, key_salt, key_iterations, verifier)
    VALUES(pg_catalog.nextval('brimwald.account_keys')::oid,
      (SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname = session_user), session_user, p_incarnation, p_user_record,
      p_salt, p_iterations, p_verifier)
    ON CONFLICT (role_oid) DO NOTHING;
  END IF;
  me := brimwald.session_role();
  INSERT INTO brimwald.upload_turns(owner) VALUES(me) ON CONFLICT (owner) DO NOTHING;
  INSERT INTO brimwald.zones(owner, name, incarnation, change_seq, deleted, modified)
  VALUES(me, p_zone, p_zone_incarnation, 0, false, p_now) ON CONFLICT (owner, name) DO NOTHING;
  IF FOUND THEN
    PERFORM brimwald.adjust_usage(me, 1, octet_length(p_zone)::bigint + octet_length(p_zone_incarnation));
  END IF;
END $fn$;

-- ---- zones ----

CREATE OR REPLACE FUNCTION brimwald.save_zone(p_zone text, p_incarnation text, p_seq bigint, p_now bigint)
RETURNS void LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  me oid := brimwald.session_role();
  before bigint;
BEGIN
  SELECT brimwald.zone_bytes(z) INTO before FROM brimwald.zones z WHERE z.owner = me AND z.name = p_zone;
  INSERT INTO brimwald.zones(owner, name, incarnation, change_seq, deleted, modified)
  VALUES(me, p_zone, p_incarnation, p_seq, false, p_now) ON CONFLICT (owner, name) DO UPDATE SET
  incarnation = EXCLUDED.incarnation, change_seq = EXCLUDED.change_seq, deleted = false, modified = EXCLUDED.modified;
  PERFORM brimwald.charge_account(me, CASE WHEN before IS NULL THEN 1 ELSE 0 END,
    octet_length(p_zone)::bigint + octet_length(p_incarnation) - coalesce(before, 0));
END $fn$;

CREATE OR REPLACE FUNCTION brimwald.delete_zone(p_zone text, p_seq bigint, p_now bigint)
RETURNS void LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  me oid := brimwald.session_role();
  freed bigint;
  dropped bigint;
  dropped_bytes bigint;
BEGIN
  WITH gone AS (
    DELETE FROM brimwald.asset_chunks c WHERE c.owner = me AND c.asset IN
      (SELECT unnest(string_to_array(r.assets, ',')) FROM brimwald.records r WHERE r.owner = me AND r.zone = p_zone)
    RETURNING octet_length(c.data) AS bytes)
  SELECT coalesce(sum(g.bytes), 0) INTO freed FROM gone g;
  WITH gone AS (
    DELETE FROM brimwald.records r WHERE r.owner = me AND r.zone = p_zone RETURNING brimwald.record_bytes(r) AS bytes)
  SELECT count(*), coalesce(sum(g.bytes), 0) INTO dropped, dropped_bytes FROM gone g;
  UPDATE brimwald.zones SET deleted = true, change_seq = p_seq, modified = p_now WHERE owner = me AND name = p_zone;
  PERFORM brimwald.adjust_usage(me, -dropped, -(freed + dropped_bytes));
END $fn$;

-- ---- records ----

-- New rows and their bytes count against the account's quota; the assets they name are taken up.
CREATE OR REPLACE FUNCTION brimwald.insert_records(p_zones text[], p_names text[], p_types text[], p_tags text[],
  p_created bigint[], p_modified bigint[], p_seqs bigint[], p_fields bytea[], p_assets text[])
RETURNS void LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  me oid := brimwald.session_role();
  added bigint;
  bytes bigint;
BEGIN
  WITH made AS (
    INSERT INTO brimwald.records AS r(owner, zone, name, type, tag, created, modified, seq, deleted, fields, assets)
    SELECT me, z, n, t, g, c, m, s, false, f, a
    FROM unnest(p_zones, p_names, p_types, p_tags, p_created, p_modified, p_seqs, p_fields, p_assets)
      AS x(z, n, t, g, c, m, s, f, a)
    RETURNING brimwald.record_bytes(r) AS bytes)
  SELECT count(*), coalesce(sum(m.bytes), 0) INTO added, bytes FROM made m;
  PERFORM brimwald.take_up_assets(me, added, bytes, p_assets);
END $fn$;

-- What the records grow by counts against the quota (what they shrink by is given back).
CREATE OR REPLACE FUNCTION brimwald.update_records(p_zones text[], p_names text[], p_types text[], p_tags text[],
  p_created bigint[], p_modified bigint[], p_seqs bigint[], p_fields bytea[], p_assets text[])
RETURNS void LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  me oid := brimwald.session_role();
  grown bigint;
BEGIN
  EXECUTE
    'WITH before AS (SELECT coalesce(sum(brimwald.record_bytes(r)), 0) AS bytes FROM brimwald.records r'
    '   WHERE r.owner = $10 AND (r.zone, r.name) IN (SELECT x.z, x.n FROM unnest($1, $2) AS x(z, n))),'
    ' after AS (UPDATE brimwald.records AS r SET type = x.t, tag = x.g, created = x.c, modified = x.m, seq = x.s,'
    '   deleted = false, fields = x.f, assets = x.a'
    '   FROM unnest($1, $2, $3, $4, $5, $6, $7, $8, $9) AS x(z, n, t, g, c, m, s, f, a)'
    '   WHERE r.owner = $10 AND r.zone = x.z AND r.name = x.n RETURNING brimwald.record_bytes(r) AS bytes)'
    ' SELECT (SELECT coalesce(sum(a.bytes), 0) FROM after a) - (SELECT b.bytes FROM before b)'
    INTO grown
    USING p_zones, p_names, p_types, p_tags, p_created, p_modified, p_seqs, p_fields, p_assets, me;
  IF grown < 0 THEN
    PERFORM brimwald.adjust_usage(me, 0, grown);
    grown := 0;
  END IF;
  PERFORM brimwald.take_up_assets(me, 0, grown, p_assets);
END $fn$;

-- Deletions leave tombstones; what they free is given back.
CREATE OR REPLACE FUNCTION brimwald.delete_records(p_zones text[], p_names text[], p_tags text[], p_seqs bigint[],
  p_now bigint)
RETURNS void LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  me oid := brimwald.session_role();
  grown bigint;
BEGIN
  EXECUTE
    'WITH before AS (SELECT coalesce(sum(brimwald.record_bytes(r)), 0) AS bytes FROM brimwald.records r'
    '   WHERE r.owner = $6 AND (r.zone, r.name) IN (SELECT x.z, x.n FROM unnest($1, $2) AS x(z, n))),'
    ' after AS (UPDATE brimwald.records AS r SET tag = x.g, modified = $5, seq = x.s, deleted = true, fields = NULL,'
    '   assets = '''' FROM unnest($1, $2, $3, $4) AS x(z, n, g, s)'
    '   WHERE r.owner = $6 AND r.zone = x.z AND r.name = x.n RETURNING brimwald.record_bytes(r) AS bytes)'
    ' SELECT (SELECT coalesce(sum(a.bytes), 0) FROM after a) - (SELECT b.bytes FROM before b)'
    INTO grown
    USING p_zones, p_names, p_tags, p_seqs, p_now, me;
  PERFORM brimwald.adjust_usage(me, 0, grown);
END $fn$;

CREATE OR REPLACE FUNCTION brimwald.purge_tombstones(p_through bigint)
RETURNS void LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  me oid := brimwald.session_role();
  records_dropped bigint;
  records_bytes bigint;
  zones_dropped bigint;
  zones_bytes bigint;
BEGIN
  WITH gone AS (
    DELETE FROM brimwald.records r WHERE r.owner = me AND r.deleted AND r.seq <= p_through
    RETURNING brimwald.record_bytes(r) AS bytes)
  SELECT count(*), coalesce(sum(g.bytes), 0) INTO records_dropped, records_bytes FROM gone g;
  WITH gone AS (
    DELETE FROM brimwald.zones z WHERE z.owner = me AND z.deleted AND z.change_seq <= p_through
    RETURNING brimwald.zone_bytes(z) AS bytes)
  SELECT count(*), coalesce(sum(g.bytes), 0) INTO zones_dropped, zones_bytes FROM gone g;
  UPDATE brimwald.accounts SET purged_through = p_through WHERE owner = me;
  PERFORM brimwald.adjust_usage(me, -(records_dropped + zones_dropped), -(records_bytes + zones_bytes));
END $fn$;

-- ---- assets ----

-- A chunk counts against the account's quota of bytes; its asset is pending until a record
-- takes it up. The account's uploads go one at a time (the account row itself stays free), so
-- that each chunk is checked against every byte the account holds or is uploading.
CREATE OR REPLACE FUNCTION brimwald.put_asset_chunk(p_asset text, p_n integer, p_data bytea)
RETURNS void LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  me oid := brimwald.session_role();
  used bigint;
BEGIN
  PERFORM 1 FROM brimwald.upload_turns t WHERE t.owner = me FOR UPDATE;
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

-- ---- subscriptions ----
-- Subscriptions are written outside the account's writes: the account row is locked first, so
-- that two installations saving at once count each row once.

CREATE OR REPLACE FUNCTION brimwald.save_subscription(p_id text, p_info bytea)
RETURNS void LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  me oid := brimwald.session_role();
  before bigint;
BEGIN
  PERFORM 1 FROM brimwald.accounts a WHERE a.owner = me FOR UPDATE;
  SELECT brimwald.subscription_bytes(s) INTO before FROM brimwald.subscriptions s WHERE s.owner = me AND s.id = p_id;
  INSERT INTO brimwald.subscriptions(owner, id, info) VALUES(me, p_id, p_info)
  ON CONFLICT (owner, id) DO UPDATE SET info = EXCLUDED.info;
  PERFORM brimwald.charge_account(me, CASE WHEN before IS NULL THEN 1 ELSE 0 END,
    octet_length(p_id)::bigint + octet_length(p_info) - coalesce(before, 0));
END $fn$;

CREATE OR REPLACE FUNCTION brimwald.delete_subscription(p_id text)
RETURNS void LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  me oid := brimwald.session_role();
  freed bigint;
BEGIN
  PERFORM 1 FROM brimwald.accounts a WHERE a.owner = me FOR UPDATE;
  DELETE FROM brimwald.subscriptions s WHERE s.owner = me AND s.id = p_id RETURNING brimwald.subscription_bytes(s) INTO freed;
  IF FOUND THEN
    PERFORM brimwald.adjust_usage(me, -1, -freed);
  END IF;
END $fn$;

-- ---- administration (the schema's owner only) ----

-- The key of the account that the role of that name reaches now (nothing: none).
CREATE FUNCTION brimwald.account_of(p_role name) RETURNS oid LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp AS $fn$
  SELECT a.owner FROM brimwald.accounts a JOIN pg_catalog.pg_roles r ON r.oid = a.role_oid
  WHERE r.rolname = p_role AND a.role_name = p_role
$fn$;

-- The accounts that no role reaches: the name of their role, and the OID of the role of that
-- name now (nothing: no role has it), with what each holds.
CREATE FUNCTION brimwald.unlinked_accounts()
RETURNS TABLE(account oid, role_name name, role_now oid, records bigint, bytes bigint)
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $fn$
  SELECT a.owner, a.role_name, (SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname = a.role_name),
    a.record_count, a.asset_bytes
  FROM brimwald.accounts a
  WHERE NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles r WHERE r.oid = a.role_oid AND r.rolname = a.role_name)
  ORDER BY a.role_name, a.owner
$fn$;

-- Links an account that no role reaches to the role of its name now. False, changing nothing,
-- when no role has that name, when the account is reachable already, or when that role
-- reaches another account. An account that merely held the role's OID from before no longer
-- does (nobody reached it; it keeps its name and can be linked in turn).
CREATE FUNCTION brimwald.relink_account(p_account oid) RETURNS boolean
LANGUAGE plpgsql VOLATILE SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  target oid;
BEGIN
  SELECT r.oid INTO target FROM brimwald.accounts a JOIN pg_catalog.pg_roles r ON r.rolname = a.role_name
  WHERE a.owner = p_account AND a.role_oid IS DISTINCT FROM r.oid FOR UPDATE OF a;
  IF target IS NULL OR brimwald.account_of((SELECT r.rolname FROM pg_catalog.pg_roles r WHERE r.oid = target)) IS NOT NULL THEN
    RETURN false;
  END IF;
  UPDATE brimwald.accounts SET role_oid = NULL WHERE role_oid = target;
  UPDATE brimwald.accounts SET role_oid = target WHERE owner = p_account;
  RETURN true;
END $fn$;

-- Removes an account that no role reaches, with everything it holds.
CREATE FUNCTION brimwald.remove_account(p_account oid) RETURNS boolean
LANGUAGE plpgsql VOLATILE SET search_path = pg_catalog, pg_temp AS $fn$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM brimwald.unlinked_accounts() u WHERE u.account = p_account) THEN
    RETURN false;
  END IF;
  DELETE FROM brimwald.asset_chunks WHERE owner = p_account;
  DELETE FROM brimwald.pending_assets WHERE owner = p_account;
  DELETE FROM brimwald.records WHERE owner = p_account;
  DELETE FROM brimwald.zones WHERE owner = p_account;
  DELETE FROM brimwald.subscriptions WHERE owner = p_account;
  DELETE FROM brimwald.upload_turns WHERE owner = p_account;
  DELETE FROM brimwald.accounts WHERE owner = p_account;
  RETURN true;
END $fn$;

-- Only the group's members may call the users' functions; the tables, the helpers and the
-- administration are the owner's alone.
REVOKE ALL ON ALL FUNCTIONS IN SCHEMA brimwald FROM PUBLIC;
GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA brimwald TO brimwald_users;
REVOKE EXECUTE ON FUNCTION brimwald.session_role(), brimwald.keep_house(oid), brimwald.refuse_past_quota(bigint, bigint),
  brimwald.adjust_usage(oid, bigint, bigint), brimwald.charge_account(oid, bigint, bigint),
  brimwald.take_up_assets(oid, bigint, bigint, text[]), brimwald.charge_uploads(),
  brimwald.record_bytes(brimwald.records), brimwald.zone_bytes(brimwald.zones),
  brimwald.subscription_bytes(brimwald.subscriptions), brimwald.account_of(name), brimwald.unlinked_accounts(),
  brimwald.relink_account(oid), brimwald.remove_account(oid)
  FROM brimwald_users;
REVOKE ALL ON brimwald.upload_turns, brimwald.account_keys FROM brimwald_users, PUBLIC;
