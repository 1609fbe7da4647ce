-- Adds the zone of each upstream's ticket dates to a table made before it.
-- Safe to apply repeatedly. Until it is applied the service reads every
-- upstream's dates as UTC and refuses registrations that give a zone.
ALTER TABLE upstream ADD COLUMN IF NOT EXISTS timezone text;
