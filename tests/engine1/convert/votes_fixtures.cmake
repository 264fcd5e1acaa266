nuvra_fixtures(convert_votes votes_fixtures.py)
