-- Schema version 5 of the PostgreSQL cloud server, run by the preparation (brimwald
-- --cloud-prepare-server) as one transaction on top of version 4. Nothing here rewrites a
-- table or waits for the users' writes: the storage settings below apply to the rows written
-- from now on (the rows already stored stay as they are, and read as before).
--
-- * Chunks of assets go up many in one call (brimwald.put_asset_chunks): a note's body or a
--   thumbnail is a few kilobytes, and one call each cost more than storing it. A call is
--   checked against the quota as a whole, under the account's upload turn, as one chunk was.
-- * A chunk or a record's sealed fields of up to about 8 KB stay in the row instead of going
--   to the table's TOAST table in pieces of 2 KB (each piece a row and an index entry of its
--   own). Sealed bytes do not compress: the columns stay EXTERNAL, never compressed.

ALTER TABLE brimwald.asset_chunks SET (toast_tuple_target = 8160);
ALTER TABLE brimwald.records SET (toast_tuple_target = 8160);

-- Stores chunks of one or more assets: p_assets[i], p_ns[i] and p_data[i] are one chunk. Their
-- bytes count against the account's quota together, with every byte the account holds or is
-- uploading; each asset is pending until a record takes it up. The account's uploads go one at
-- a time, as with brimwald.put_asset_chunk.
CREATE FUNCTION brimwald.put_asset_chunks(p_assets text[], p_ns bigint[], p_data bytea[])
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
  PERFORM brimwald.refuse_past_quota(NULL::bigint, used
    + (SELECT coalesce(sum(octet_length(d)), 0)::bigint FROM unnest(p_data) AS d)
    + (SELECT coalesce(sum(p.bytes), 0)::bigint FROM brimwald.pending_assets p WHERE p.owner = me AND NOT p.charged));
  INSERT INTO brimwald.asset_chunks(owner, asset, n, data)
  SELECT me, x.a, x.n, x.d FROM unnest(p_assets, p_ns, p_data) AS x(a, n, d);
  INSERT INTO brimwald.pending_assets AS p(owner, asset, since, bytes, charged)
  SELECT me, x.a, now(), sum(octet_length(x.d)), false FROM unnest(p_assets, p_data) AS x(a, d) GROUP BY x.a
  ON CONFLICT (owner, asset) DO UPDATE
  SET bytes = CASE WHEN p.charged THEN EXCLUDED.bytes ELSE p.bytes + EXCLUDED.bytes END, charged = false;
END $fn$;

REVOKE ALL ON FUNCTION brimwald.put_asset_chunks(text[], bigint[], bytea[]) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION brimwald.put_asset_chunks(text[], bigint[], bytea[]) TO brimwald_users;
