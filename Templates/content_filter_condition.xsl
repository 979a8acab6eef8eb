<?xml version="1.0" encoding="UTF-8"?>
<!-- One condition of a content filter rule: the field tested (a header
     named by the user for field 4), the comparison, the values and whether
     every value must match. The rule editor copies these controls for each
     condition and gives them ids of their own. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Condition$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <div class="qm-cf-conditions">
      <xsl:call-template name="qm-cf-condition"/>
    </div>
  </xsl:template>

  <xsl:template name="qm-cf-condition">
    <fieldset class="qm-cf-condition">
      <legend>[$Condition$]</legend>
      <div class="qm-field">
        <label for="qm-cf-item">[$Field$]</label>
        <select id="qm-cf-item" class="qm-cf-item">
          <option value="1">[$Client address$]</option>
          <option value="2">[$Envelope sender$]</option>
          <option value="3">[$Envelope recipient$]</option>
          <option value="4">[$A header named below$]</option>
          <option value="5" selected="selected">[$Subject$]</option>
          <option value="6">[$Message text$]</option>
        </select>
      </div>
      <div class="qm-field qm-cf-header-field">
        <label for="qm-cf-header">[$Header name$]</label>
        <input type="text" id="qm-cf-header" class="qm-cf-header" autocomplete="off"/>
      </div>
      <div class="qm-field">
        <label for="qm-cf-comparator">[$Comparison$]</label>
        <select id="qm-cf-comparator" class="qm-cf-comparator">
          <option value="1">[$contains$]</option>
          <option value="2">[$does not contain$]</option>
          <option value="3">[$is$]</option>
          <option value="4">[$is not$]</option>
          <option value="5">[$starts with$]</option>
          <option value="6">[$does not start with$]</option>
          <option value="7">[$ends with$]</option>
          <option value="8">[$does not end with$]</option>
          <option value="9">[$matches the regular expression$]</option>
          <option value="10">[$can be verified$]</option>
          <option value="11">[$cannot be verified$]</option>
          <option value="12">[$exists$]</option>
          <option value="13">[$does not exist$]</option>
        </select>
      </div>
      <fieldset class="qm-cf-values">
        <legend>[$Values$]</legend>
        <div class="qm-cf-value-list"></div>
        <button type="button" class="qm-button qm-cf-add-value">[$Add a value$]</button>
      </fieldset>
      <div class="qm-field qm-field-check">
        <input type="checkbox" id="qm-cf-every-value" class="qm-cf-every-value"/>
        <label for="qm-cf-every-value">[$Every value must match$]</label>
      </div>
      <div class="qm-actions">
        <button type="button" class="qm-button qm-cf-remove-condition">[$Remove$]</button>
      </div>
    </fieldset>
  </xsl:template>

  <!-- One value of a condition. -->
  <xsl:template name="qm-cf-value">
    <div class="qm-field qm-cf-value">
      <label for="qm-cf-value">[$Value$]</label>
      <input type="text" id="qm-cf-value" class="qm-cf-value-input" autocomplete="off"/>
      <button type="button" class="qm-button qm-cf-remove-value">[$Remove$]</button>
    </div>
  </xsl:template>
</xsl:stylesheet>
